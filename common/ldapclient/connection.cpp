// A connection's requests and the reading of their answers. A shared connection has one reader
// thread that takes every answer off the wire and hands it to the waiter of its message id; an
// unshared one carries one request at a time, whose caller reads its own answers.
#include "common/ldapclient/connection.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/format/format.h"
#include "common/ldapclient/entry.h"
#include "common/ldapclient/errors.h"

namespace gw::ldapclient {

namespace detail {

// One request's answers, handed over by the reader. Guarded by State::mutex. Made once and
// reused for later requests, so a search allocates nothing here.
struct Pending {
  std::condition_variable arrived;
  std::vector<MessagePtr> messages;  // from `head` on, not yet taken
  std::size_t head = 0;
  int msgid = 0;
  bool final = false;  // its final answer came

  bool empty() const { return head == messages.size(); }
  MessagePtr pop() {
    MessagePtr m = std::move(messages[head++]);
    if (empty()) {
      messages.clear();
      head = 0;
    }
    return m;
  }
};

}  // namespace detail

namespace {

using detail::ClientError;
using detail::ClosedError;
using detail::MakeError;
using detail::MessagePtr;
using detail::Pending;
using detail::ResultError;
using detail::UniqueFd;

// GaveUp: an answer did not come in time, so the transport is taken for broken.
enum class Closed { No, Locally, ByServer, GaveUp };

bool isFinal(int type) { return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE; }

}  // namespace

struct Connection::State {
  detail::HandlePtr handle;
  LDAP* ld = nullptr;     // handle.get()
  Sockbuf* sb = nullptr;  // the handle's, for what libldap holds read but not handed out
  UniqueFd fd;            // our own duplicate of libldap's socket
  bool shared = true;
  std::atomic<long long> requestTimeoutMs{std::chrono::milliseconds(kRequestTimeout).count()};

  std::mutex sendMutex;  // the alias-dereferencing option is per handle: set and send together
  int deref = -1;        // guarded by sendMutex

  std::mutex mutex;
  std::vector<Pending*> pending;  // the requests outstanding: few, so looked up in order
  std::vector<std::unique_ptr<Pending>> pool;
  std::vector<Pending*> spare;  // of `pool`, not in use
  std::unordered_set<int> abandoned;
  Closed closed = Closed::No;
  std::string readError;  // detail for requests in flight when the connection ended
  std::atomic<bool> isClosed{false};
  std::atomic<bool> timedOut{false};
  // Messages the reader made and a taker is done with, guarded by `mutex`: freed by the reader,
  // since freeing memory of another thread's malloc arena contends on that arena's lock.
  std::vector<MessagePtr> spent;

  // The reader runs detached, so a process that ends without closing its connections (the
  // gateway ends with _exit) leaves no unjoined thread; the destructor waits for it instead.
  std::future<void> readerDone;

  // Marks the connection closed and ends every wait; false when it already was.
  bool markClosed(Closed how, std::string detail) {
    std::lock_guard lock(mutex);
    if (closed != Closed::No) return false;
    closed = how;
    readError = std::move(detail);
    isClosed = true;
    for (Pending* p : pending) p->arrived.notify_all();
    return true;
  }

  std::string transportError() const {
    int err = 0;
    socklen_t len = sizeof err;
    if (fd && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return std::strerror(err);
    return "EOF";
  }

  // The error of a request that was in flight when the connection ended. Caller holds `mutex`.
  Error inFlightErrorLocked() const {
    if (closed == Closed::Locally) return MakeError(kNetworkError, "ldap: response channel closed");
    if (closed == Closed::GaveUp) return MakeError(kNetworkError, readError);
    return MakeError(kNetworkError, format::Sprintf("unable to read LDAP response packet: %s", readError));
  }

  // The record of `msgid`'s answers. Caller holds `mutex`.
  Pending* find(int msgid) const {
    for (Pending* p : pending) {
      if (p->msgid == msgid) return p;
    }
    return nullptr;
  }
  Pending* acquire(int msgid) {
    if (spare.empty()) {
      pool.push_back(std::make_unique<Pending>());
      spare.push_back(pool.back().get());
    }
    Pending* p = spare.back();
    spare.pop_back();
    p->msgid = msgid;
    p->final = false;
    pending.push_back(p);
    return p;
  }
  // Gives `p` back for reuse; what it still holds goes to the reader to free. Caller holds `mutex`.
  void drop(Pending* p) {
    for (std::size_t k = p->head; k < p->messages.size(); ++k) spent.push_back(std::move(p->messages[k]));
    p->messages.clear();
    p->head = 0;
    pending.erase(std::find(pending.begin(), pending.end(), p));
    spare.push_back(p);
  }

  // Queues `msg` for its waiter; the waiter to wake, if any.
  Pending* deliver(MessagePtr msg) {
    const int id = ldap_msgid(msg.get());
    const bool final = isFinal(ldap_msgtype(msg.get()));
    std::lock_guard lock(mutex);
    if (abandoned.count(id)) {
      if (final) abandoned.erase(id);
      return nullptr;  // freed after the lock
    }
    if (id <= 0) return nullptr;
    Pending* slot = find(id);
    if (!slot) slot = acquire(id);  // an answer before its sender took its slot
    slot->messages.push_back(std::move(msg));
    if (final) slot->final = true;
    return slot;
  }

  // Takes everything libldap can hand out now off the wire, including what TLS and the read-ahead
  // buffer hold, and wakes each waiter once for all of it (an entry and its final result usually
  // come together).
  void drain(std::vector<Pending*>& woken) {
    for (;;) {
      LDAPMessage* raw = nullptr;
      timeval zero{0, 0};
      const int rc = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &zero, &raw);
      MessagePtr msg(raw);
      if (rc == 0) break;
      if (rc < 0) {
        wake(woken);
        markClosed(Closed::ByServer, transportError());
        return;
      }
      Pending* p = deliver(std::move(msg));
      if (p && (woken.empty() || woken.back() != p)) woken.push_back(p);
    }
    wake(woken);
  }

  static void wake(std::vector<Pending*>& woken) {
    for (Pending* p : woken) p->arrived.notify_one();
    woken.clear();
  }

  // Waits for the socket to become readable or to end. True when there is something to drain.
  bool awaitData() {
    pollfd pfd{fd.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&pfd, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        markClosed(Closed::ByServer, std::strerror(errno));
        return false;
      }
      return n > 0;
    }
  }

  // The reader: polls the socket outside libldap, so senders never wait behind it, and drains
  // what came. It reads while no request waits too, so a server that closes an idle connection
  // is noticed at once. A close (ours, or the time-out's) shuts the socket, which ends its poll.
  void readLoop() {
    std::vector<Pending*> woken;
    std::vector<MessagePtr> freeing;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        freeing.swap(spent);
      }
      freeing.clear();
      if (isClosed) return;
      // Decrypted records can wait inside TLS while the socket has nothing more to read.
      if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_DATA_READY, nullptr) > 0 || awaitData()) drain(woken);
    }
  }

  // Takes the request's slot, which the reader may have made already for an early answer.
  Pending* claim(int msgid) {
    std::lock_guard lock(mutex);
    Pending* p = find(msgid);
    return p ? p : acquire(msgid);
  }

  // Ends the wait for `msgid`; `abandon` when its final answer did not come. `used`: messages the
  // reader made that the caller is done with.
  void release(int msgid, Pending* p, bool abandon, std::vector<MessagePtr>* used = nullptr) {
    if (abandon) {
      if (shared) {
        std::lock_guard lock(mutex);
        abandoned.insert(msgid);
      }
      // When libldap cannot write the abandon (the transport failed), the request runs to its end
      // on the server: a shared connection's reader drops those answers by `abandoned`, as it
      // drops any already on their way; on an unshared one libldap keeps them until the handle
      // goes. Nothing more to do.
      if (!isClosed) static_cast<void>(ldap_abandon_ext(ld, msgid, nullptr, nullptr));
    }
    if (!shared) return;
    std::lock_guard lock(mutex);
    if (p) drop(p);
    if (used) {
      std::move(used->begin(), used->end(), std::back_inserter(spent));
      used->clear();
    }
  }

  // The next answer to `p`'s request: a message, or null with `error` set (time-out, closed).
  MessagePtr next(int msgid, Pending* p, std::chrono::steady_clock::time_point deadline, Error& error) {
    if (!shared) return nextUnshared(msgid, deadline, error);
    std::unique_lock lock(mutex);
    for (;;) {
      if (!p->empty()) return p->pop();
      if (closed != Closed::No) {
        error = inFlightErrorLocked();
        return nullptr;
      }
      if (p->arrived.wait_until(lock, deadline) == std::cv_status::timeout && p->empty() &&
          closed == Closed::No) {
        lock.unlock();
        error = giveUp();
        return nullptr;
      }
    }
  }

  MessagePtr nextUnshared(int msgid, std::chrono::steady_clock::time_point deadline, Error& error) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval tv{};
    if (left.count() > 0) {
      tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    }
    LDAPMessage* raw = nullptr;
    const int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &raw);
    MessagePtr msg(raw);
    if (rc > 0) return msg;
    if (rc == 0) {
      error = giveUp();
      return nullptr;
    }
    markClosed(Closed::ByServer, transportError());
    std::lock_guard lock(mutex);
    error = inFlightErrorLocked();
    return nullptr;
  }

  // A server that leaves a request unanswered this long (one that stopped without closing, a
  // link that lost its state) would hold every later request as long: the connection is closed,
  // so its keeper replaces it. Requests still in flight fail with the same text.
  Error giveUp() {
    std::string detail = format::Sprintf("ldap: no answer from the server within %d ms", requestTimeoutMs.load());
    Error e = MakeError(kNetworkError, detail);
    if (markClosed(Closed::GaveUp, std::move(detail))) {
      timedOut = true;
      if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    }
    return e;
  }

  std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs.load());
  }
};

namespace detail {

// The transport is shut down, so nothing reaches the wire, but libldap still writes its unbind
// request to a connection it has not seen fail, which raises SIGPIPE: that signal is held back
// on this thread and taken, so freeing a handle never ends a process that did not ignore it.
void FreeHandle(LDAP* ld) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ldap_unbind_ext(ld, nullptr, nullptr);
  if (!wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

DialResult Open(HandlePtr ld, UniqueFd fd, bool shared) {
  auto state = std::make_unique<Connection::State>();
  Connection::State* s = state.get();
  s->ld = ld.get();
  s->handle = std::move(ld);
  s->fd = std::move(fd);
  s->shared = shared;
  if (shared && (ldap_get_option(s->ld, LDAP_OPT_SOCKBUF, &s->sb) != LDAP_OPT_SUCCESS || !s->sb)) {
    return {nullptr, MakeError(kNetworkError, "ldap: the connection has no socket buffer")};
  }
  auto conn = std::make_shared<Connection>(std::move(state));
  if (shared) {
    std::promise<void> done;
    s->readerDone = done.get_future();
    std::thread([s, done = std::move(done)]() mutable {
      s->readLoop();
      done.set_value();
    }).detach();
  }
  return {conn, Error{}};
}

}  // namespace detail

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  Close();
  if (state_->readerDone.valid()) state_->readerDone.wait();
}

void Connection::Close() {
  state_->markClosed(Closed::Locally, "");
  if (state_->fd) ::shutdown(state_->fd.get(), SHUT_RDWR);
}

bool Connection::IsClosed() const { return state_->isClosed; }

bool Connection::TimedOut() const { return state_->timedOut; }

void Connection::SetRequestTimeout(std::chrono::milliseconds timeout) { state_->requestTimeoutMs = timeout.count(); }

Error Connection::Bind(const std::string& dn, const std::string& password) {
  State& s = *state_;
  if (password.empty()) return MakeError(kEmptyPassword, "ldap: empty password not allowed by the client");
  if (s.isClosed) return ClosedError();
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = -1;
  int rc;
  {
    std::lock_guard lock(s.sendMutex);
    rc = ldap_sasl_bind(s.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  }
  if (rc != LDAP_SUCCESS) return s.isClosed ? ClosedError() : ClientError(s.ld, rc);

  const auto deadline = s.deadline();
  Pending* p = s.shared ? s.claim(msgid) : nullptr;
  Error error;
  MessagePtr msg = s.next(msgid, p, deadline, error);
  s.release(msgid, p, !msg);
  if (!msg) return error;
  return ResultError(s.ld, msg.get());
}

SearchTicket Connection::SendSearch(const SearchView& r) {
  State& s = *state_;
  SearchTicket t;
  t.connection_ = shared_from_this();
  if (s.isClosed) {
    t.error_ = ClosedError();
    return t;
  }
  // libldap takes C strings: the texts are copied into buffers this thread keeps, so a search
  // allocates nothing for them once the buffers have grown.
  thread_local std::string base;
  thread_local std::string filter;
  thread_local std::vector<char*> attrs;
  base.assign(r.baseDN);
  filter.assign(r.filter);
  attrs.clear();
  for (const auto& a : r.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval limit{r.timeLimitSeconds, 0};
  int msgid = -1;
  int rc;
  {
    std::lock_guard lock(s.sendMutex);
    if (s.deref != r.derefAliases) {
      if (ldap_set_option(s.ld, LDAP_OPT_DEREF, &r.derefAliases) != LDAP_OPT_SUCCESS) {
        t.error_ = MakeError(kNetworkError, format::Sprintf("ldap: cannot set alias dereferencing %d", r.derefAliases));
        return t;
      }
      s.deref = r.derefAliases;
    }
    rc = ldap_search_ext(s.ld, base.c_str(), r.scope, filter.c_str(), r.attributes.empty() ? nullptr : attrs.data(),
                         r.typesOnly ? 1 : 0, nullptr, nullptr, r.timeLimitSeconds > 0 ? &limit : nullptr,
                         r.sizeLimit, &msgid);
  }
  if (rc != LDAP_SUCCESS) {
    t.error_ = rc != LDAP_FILTER_ERROR && s.isClosed ? ClosedError() : ClientError(s.ld, rc);
    return t;
  }
  t.msgid_ = msgid;
  t.attributes_ = r.attributes.size();
  t.deadline_ = s.deadline();
  if (s.shared) t.slot_ = s.claim(msgid);
  return t;
}

SearchResult Connection::TakeSearch(SearchTicket& t) {
  State& s = *state_;
  SearchResult out;
  if (t.connection_.get() != this) {
    out.error = MakeError(kNetworkError, "ldap: search ticket of another connection");
    return out;
  }
  if (t.msgid_ < 0) {
    out.error = std::move(t.error_);
    t.connection_.reset();
    return out;
  }
  thread_local std::vector<MessagePtr> used;  // the reader's messages, handed back by release
  bool done = false;
  while (!done) {
    MessagePtr msg = s.next(t.msgid_, t.slot_, t.deadline_, out.error);
    if (!msg) break;
    switch (ldap_msgtype(msg.get())) {
      case LDAP_RES_SEARCH_ENTRY:
        out.entries.push_back(detail::ReadEntry(s.ld, msg.get(), t.attributes_));
        break;
      case LDAP_RES_SEARCH_REFERENCE:
        break;  // never followed, never listed
      default:
        out.error = ResultError(s.ld, msg.get());
        done = true;
    }
    if (s.shared) used.push_back(std::move(msg));
  }
  s.release(t.msgid_, t.slot_, !done, &used);
  t.msgid_ = -1;
  t.slot_ = nullptr;
  t.connection_.reset();
  return out;
}

SearchResult Connection::Search(const SearchView& r) {
  SearchTicket t = SendSearch(r);
  return TakeSearch(t);
}

SearchTicket::SearchTicket(SearchTicket&& o) noexcept
    : connection_(std::move(o.connection_)),
      msgid_(std::exchange(o.msgid_, -1)),
      slot_(std::exchange(o.slot_, nullptr)),
      attributes_(o.attributes_),
      deadline_(o.deadline_),
      error_(std::move(o.error_)) {}

SearchTicket& SearchTicket::operator=(SearchTicket&& o) noexcept {
  if (this != &o) {
    reset();
    connection_ = std::move(o.connection_);
    msgid_ = std::exchange(o.msgid_, -1);
    slot_ = std::exchange(o.slot_, nullptr);
    attributes_ = o.attributes_;
    deadline_ = o.deadline_;
    error_ = std::move(o.error_);
  }
  return *this;
}

SearchTicket::~SearchTicket() { reset(); }

void SearchTicket::reset() {
  if (connection_ && msgid_ >= 0) connection_->state_->release(msgid_, slot_, true);
  connection_.reset();
  msgid_ = -1;
  slot_ = nullptr;
}

bool SearchTicket::Lost() const {
  if (!connection_) return false;
  Connection::State& s = *connection_->state_;
  if (!s.isClosed) return false;
  if (msgid_ < 0 || !slot_) return true;
  std::lock_guard lock(s.mutex);
  return !slot_->final;
}

}  // namespace gw::ldapclient
