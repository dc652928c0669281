// A connection's requests and the reading of its answers; who reads is decided by ReadTurns.
#include "common/ldapclient/connection.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/format/format.h"
#include "common/ldapclient/entry.h"
#include "common/ldapclient/errors.h"
#include "common/ldapclient/read_turns.h"

namespace gw::ldapclient {

namespace internal {

// One request's answers, handed over by whoever reads. Guarded by State::mutex. Made once and
// reused for later requests, so a search allocates nothing here.
struct Pending {
  std::condition_variable arrived;
  std::vector<MessagePtr> messages;  // from `head` on, not yet taken
  std::size_t head = 0;
  int msgid = 0;
  bool waiting = false;  // its waiter sleeps on `arrived`
  bool final = false;    // its final answer came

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

}  // namespace internal

namespace {

using internal::ClientError;
using internal::ClosedError;
using internal::MakeError;
using internal::MessagePtr;
using internal::Pending;
using internal::ReadTurns;
using internal::ResultError;
using internal::UniqueFd;

// GaveUp: an answer did not come in time, so the transport is taken for broken.
enum class Closed { No, Locally, ByServer, GaveUp };

bool isFinal(int type) { return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE; }

}  // namespace

struct Connection::State {
  internal::HandlePtr handle;
  LDAP* ld = nullptr;  // handle.get()
  UniqueFd fd;         // our own duplicate of libldap's socket
  bool shared = true;
  std::atomic<long long> requestTimeoutMs{std::chrono::milliseconds(kRequestTimeout).count()};

  std::mutex sendMutex;  // the alias-dereferencing option is per handle: set and send together
  int deref = -1;        // guarded by sendMutex
  // Requests handed to libldap (counted before each send) and those whose slot was taken, or
  // whose send failed (guarded by `mutex`): a lone waiter that reads inside libldap while they
  // differ may leave another request's answers in libldap's queue.
  std::atomic<std::uint64_t> sent{0};
  std::uint64_t claimed = 0;

  std::mutex mutex;
  std::vector<Pending*> pending;  // the requests outstanding: few, so looked up in order
  std::vector<std::unique_ptr<Pending>> pool;
  std::vector<Pending*> spare;  // of `pool`, not in use
  std::unordered_set<int> abandoned;
  // A waiter that read inside libldap may have left answers to others in libldap's own queue or
  // read-ahead buffer, where a poll of the socket does not see them: the next reader outside
  // libldap drains before it polls.
  bool libldapHolds = false;
  Closed closed = Closed::No;
  std::string readError;  // detail for requests in flight when the connection ended
  std::atomic<bool> isClosed{false};
  std::atomic<bool> timedOut{false};

  std::vector<Pending*> drainWoken;  // the reader's, reused
  // Messages the watcher made and a taker is done with, guarded by `mutex`: freed by the watcher,
  // since freeing memory of another thread's malloc arena contends on that arena's lock.
  std::vector<MessagePtr> spent;

  ReadTurns turns;  // guarded by `mutex`, as is:
  std::chrono::steady_clock::time_point lastRelease;
  std::chrono::steady_clock::time_point lastOverlap;  // when two requests last waited at once
  std::condition_variable watcherWake;
  UniqueFd kick;  // eventfd that ends the watcher's poll when a waiter is to read itself

  // The watcher runs detached, so a process that ends without closing its connections (the
  // gateway ends with _exit) leaves no unjoined thread; the destructor waits for it instead.
  std::future<void> watcherDone;

  // Marks the connection closed; false when it already was.
  bool markClosed(Closed how, std::string detail) {
    {
      std::lock_guard lock(mutex);
      if (closed != Closed::No) return false;
      closed = how;
      readError = std::move(detail);
      isClosed = true;
      for (Pending* p : pending) p->arrived.notify_all();
    }
    watcherWake.notify_all();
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

  // Carries out a decision of `turns`. Caller holds `mutex`.
  void wakeLocked(ReadTurns::Wake wake) {
    switch (wake) {
      case ReadTurns::Wake::Nobody:
        break;
      case ReadTurns::Wake::Watcher:
        watcherWake.notify_one();
        break;
      case ReadTurns::Wake::LoneWaiter:
        for (Pending* q : pending) {
          if (q->waiting && q->empty()) {
            q->arrived.notify_one();
            break;
          }
        }
        break;
      case ReadTurns::Wake::KickWatcher: {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(kick.get(), &one, sizeof one);
        break;
      }
    }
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
  // Gives `p` back for reuse; what it still holds moves to `left`, to be freed after the lock.
  void drop(Pending* p, std::vector<MessagePtr>& left) {
    for (std::size_t k = p->head; k < p->messages.size(); ++k) left.push_back(std::move(p->messages[k]));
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

  static void wake(std::vector<Pending*>& woken) {
    for (Pending* p : woken) p->arrived.notify_one();
    woken.clear();
  }

  // Takes everything libldap can hand out now off the wire, including what TLS and the read-ahead
  // buffer hold, and wakes each waiter once for all of it (an entry and its final result usually
  // come together); `self`, the reader's own request, needs no waking. Called by the reader only.
  void drain(const Pending* self) {
    std::vector<Pending*>& woken = drainWoken;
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
      if (p && p != self && (woken.empty() || woken.back() != p)) woken.push_back(p);
    }
    wake(woken);
  }

  // Waits up to `timeoutMs` (-1: without limit) for the socket to become readable or to end, or,
  // for the watcher, for a kick. True when there is something to drain.
  bool awaitData(int timeoutMs, bool watcher) {
    pollfd pfd[2] = {{fd.get(), POLLIN, 0}, {kick.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(pfd, watcher ? 2 : 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        markClosed(Closed::ByServer, std::strerror(errno));
        return false;
      }
      if (watcher && (pfd[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(kick.get(), &count, sizeof count);
      }
      return n > 0 && pfd[0].revents != 0;
    }
  }

  // While nobody reads, an end the server sent since the last answer would only be seen after
  // the next request went out, and that request would fail instead of finding the connection
  // closed. So a request first takes in what the socket holds, unless a request waits (its
  // reader reads) or the watcher reads already.
  void takeInQuiet() {
    bool holds;
    {
      std::lock_guard lock(mutex);
      if (closed != Closed::No || !turns.SenderLooks()) return;
      holds = std::exchange(libldapHolds, false);
    }
    pollfd pfd{fd.get(), POLLIN, 0};
    if (holds || ::poll(&pfd, 1, 0) > 0) drain(nullptr);
    std::lock_guard lock(mutex);
    wakeLocked(turns.StepDown());
  }

  // Lone requests come in runs: the watcher watches an idle connection only once none waited for
  // this long, and looks again this often meanwhile.
  static constexpr std::chrono::milliseconds kWatchDelay{50};

  void watchIdle() {
    std::vector<MessagePtr> freeing;
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed != Closed::No) return;
      if (!spent.empty()) {
        freeing.swap(spent);
        lock.unlock();
        freeing.clear();
        lock.lock();
        continue;
      }
      if (!turns.WatcherReads(std::chrono::steady_clock::now() - lastRelease >= kWatchDelay)) {
        watcherWake.wait_for(lock, kWatchDelay);
        continue;
      }
      const bool holds = std::exchange(libldapHolds, false);
      lock.unlock();
      if (holds || awaitData(-1, true)) drain(nullptr);
      lock.lock();
      wakeLocked(turns.StepDown());
    }
  }

  // Takes the request's slot, which a reader may have made already for an early answer.
  Pending* claim(int msgid) {
    std::lock_guard lock(mutex);
    ++claimed;
    wakeLocked(turns.Claim());
    if (turns.waiters() >= 2) lastOverlap = std::chrono::steady_clock::now();
    Pending* p = find(msgid);
    return p ? p : acquire(msgid);
  }

  // A send that failed is counted as claimed.
  void unsent() {
    std::lock_guard lock(mutex);
    ++claimed;
  }

  // Ends the wait for `msgid`; `abandon` when its final answer did not come.
  void release(int msgid, Pending* p, bool abandon, std::vector<MessagePtr>* handedBack = nullptr) {
    if (abandon) {
      if (shared) {
        std::lock_guard lock(mutex);
        abandoned.insert(msgid);
      }
      // When libldap cannot write the abandon (the transport failed), the request runs to its end
      // on the server: a shared connection's reader drops those answers by `abandoned`, as it
      // drops any already on their way, and an unshared one never reads them. Nothing more to do.
      if (!isClosed) static_cast<void>(ldap_abandon_ext(ld, msgid, nullptr, nullptr));
    }
    if (!shared) return;
    std::vector<MessagePtr> left;  // freed after the lock
    std::lock_guard lock(mutex);
    lastRelease = std::chrono::steady_clock::now();
    wakeLocked(turns.Release());
    if (p) drop(p, left);
    if (handedBack) {
      std::move(handedBack->begin(), handedBack->end(), std::back_inserter(spent));
      handedBack->clear();
    }
  }

  // The lone waiter reads its own answer inside libldap: one wait, no hand-over, the message made
  // and freed on this thread. libldap holds the handle's connection mutex meanwhile, so a request
  // sent now waits for this answer to come before it goes out: done only in a run of requests
  // one at a time, none overlapping for kWatchDelay.
  int readOwn(int msgid, std::chrono::steady_clock::duration left, MessagePtr& own) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    LDAPMessage* raw = nullptr;
    const int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &raw);
    own.reset(raw);
    return rc;
  }

  // The next answer to `p`'s request: a message, or null with `error` set (time-out, closed).
  // `handed`: the message was made by another thread, the reader.
  MessagePtr next(int msgid, Pending* p, std::chrono::steady_clock::time_point deadline, Error& error,
                  bool* handed = nullptr) {
    if (handed) *handed = false;
    if (!shared) return nextUnshared(msgid, deadline, error);
    std::unique_lock lock(mutex);
    for (;;) {
      if (!p->empty()) {
        if (handed) *handed = true;
        return p->pop();
      }
      if (closed != Closed::No) {
        error = inFlightErrorLocked();
        return nullptr;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        lock.unlock();
        error = giveUp();
        return nullptr;
      }
      ReadTurns::Wake wake;
      if (turns.WaiterReads(wake)) {
        if (std::chrono::steady_clock::now() - lastOverlap < kWatchDelay) {
          // Requests overlap now: wait outside libldap, where a send need not wait for this answer.
          const bool holds = std::exchange(libldapHolds, false);
          lock.unlock();
          const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          if (holds || awaitData(static_cast<int>(std::min<long long>(ms, 1 << 30)), false)) drain(p);
          lock.lock();
          wakeLocked(turns.StepDown());
          continue;
        }
        const std::uint64_t sentBefore = sent;
        const bool othersOut = sentBefore != claimed;
        lock.unlock();
        MessagePtr own;
        const int rc = readOwn(msgid, left, own);
        if (rc < 0) markClosed(Closed::ByServer, transportError());
        lock.lock();
        if (othersOut || sent != sentBefore) libldapHolds = true;
        wakeLocked(turns.StepDown());
        if (own) {
          if (isFinal(ldap_msgtype(own.get()))) p->final = true;
          return own;
        }
        continue;  // timed out or closed: seen above
      }
      wakeLocked(wake);
      p->waiting = true;
      p->arrived.wait_until(lock, deadline);
      p->waiting = false;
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

namespace internal {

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
  auto conn = std::make_shared<Connection>(std::move(state));
  if (shared) {
    s->kick = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!s->kick) return {nullptr, MakeError(kNetworkError, std::strerror(errno))};
    std::promise<void> done;
    s->watcherDone = done.get_future();
    std::thread([s, done = std::move(done)]() mutable {
      s->watchIdle();
      done.set_value();
    }).detach();
  }
  return {conn, Error{}};
}

}  // namespace internal

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  Close();
  if (state_->watcherDone.valid()) state_->watcherDone.wait();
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
  if (s.shared) s.takeInQuiet();
  if (s.isClosed) return ClosedError();
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = -1;
  int rc;
  {
    std::lock_guard lock(s.sendMutex);
    ++s.sent;
    rc = ldap_sasl_bind(s.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  }
  if (rc != LDAP_SUCCESS) {
    s.unsent();
    return s.isClosed ? ClosedError() : ClientError(s.ld, rc);
  }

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
  if (s.shared) s.takeInQuiet();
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
  if (r.filter.find("((") == std::string_view::npos) {
    filter.assign(r.filter);
  } else {
    filter = internal::CollapseDoubledParentheses(std::string(r.filter));
  }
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
    ++s.sent;
    rc = ldap_search_ext(s.ld, base.c_str(), r.scope, filter.c_str(), r.attributes.empty() ? nullptr : attrs.data(),
                         r.typesOnly ? 1 : 0, nullptr, nullptr, r.timeLimitSeconds > 0 ? &limit : nullptr,
                         r.sizeLimit, &msgid);
  }
  if (rc != LDAP_SUCCESS) {
    s.unsent();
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
  Pending* p = t.slot_;
  thread_local std::vector<MessagePtr> handedBack;  // flushed by release below
  bool done = false;
  while (!done) {
    bool handed = false;
    MessagePtr msg = s.next(t.msgid_, p, t.deadline_, out.error, &handed);
    if (!msg) break;
    switch (ldap_msgtype(msg.get())) {
      case LDAP_RES_SEARCH_ENTRY:
        out.entries.push_back(internal::ReadEntry(s.ld, msg.get(), t.attributes_));
        break;
      case LDAP_RES_SEARCH_REFERENCE:
        break;  // never followed, never listed
      default:
        out.error = ResultError(s.ld, msg.get());
        done = true;
    }
    if (handed) handedBack.push_back(std::move(msg));
  }
  s.release(t.msgid_, p, !done, &handedBack);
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
