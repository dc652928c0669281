// libldap serialises callers on one handle while any of them waits in ldap_result, and
// ldap_result(LDAP_RES_ANY) would steal other callers' answers. So on a shared connection one
// thread at a time "leads": it polls the socket outside libldap, drains the ready messages without
// blocking and hands each to the waiter of its message id. A lone request's waiter leads itself,
// so it costs no hand-over between threads. A watcher thread leads while several requests are
// outstanding, so answers keep flowing while their waiters work on them, and while none is, so a
// server that closes an idle connection is noticed at once.
#include "common/ldapclient/ldapclient.h"

#include <fcntl.h>
#include <ldap.h>
#include <netdb.h>
#include <openldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/format/format.h"

namespace gw::ldapclient {
namespace {

// A descriptor of our own, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
using LdapText = std::unique_ptr<char, MemFree>;

Error makeError(int code, std::string_view detail) { return Error{code, ErrorText(code, detail)}; }

Error closedError() { return makeError(kNetworkError, "ldap: connection closed"); }

// libldap's words for its own (negative) code, with its diagnostic message.
std::string clientDetail(LDAP* ld, int rc) {
  std::string detail = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) detail += format::Sprintf(*diag == '(' ? " %s" : " (%s)", diag);
    ldap_memfree(diag);
  }
  return detail;
}

// libldap's own codes are the client's failures: network errors to the caller, but for a filter
// that does not compile.
Error clientError(LDAP* ld, int rc) {
  if (rc == LDAP_FILTER_ERROR) return makeError(kFilterCompileError, "ldap: error parsing filter");
  return makeError(kNetworkError, clientDetail(ld, rc));
}

// Error of a server's final result.
Error resultError(LDAP* ld, LDAPMessage* msg) {
  int code = 0;
  char* diag = nullptr;
  const int rc = ldap_parse_result(ld, msg, &code, nullptr, &diag, nullptr, nullptr, 0);
  if (rc != LDAP_SUCCESS) return makeError(kNetworkError, ldap_err2string(rc));
  LdapText diagText(diag);
  if (code == LDAP_SUCCESS) return Error{};
  return makeError(code, diag ? diag : "");
}

// Bounds the opening of connections: the TCP connect is bounded by libldap's network time-out,
// the TLS handshake is not, so the socket is shut down at the deadline, which ends any wait.
class Watchdog {
 public:
  struct Watch {
    int fd = -1;
    bool expired = false;
    std::chrono::steady_clock::time_point deadline;
  };

  static Watchdog& instance() {
    // Never destroyed: its thread may outlive every static destructor.
    static Watchdog* w = new Watchdog();
    return *w;
  }

  void add(Watch* w) {
    std::lock_guard lock(mutex_);
    watches_.insert({w->deadline, w});
    changed_.notify_one();
  }
  void remove(Watch* w) {
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second == w) {
        watches_.erase(it);
        break;
      }
    }
  }
  // The socket of a watched dial became known.
  void setFd(Watch* w, int fd) {
    std::lock_guard lock(mutex_);
    w->fd = fd;
    if (w->expired) ::shutdown(fd, SHUT_RDWR);
  }
  bool expired(Watch* w) {
    std::lock_guard lock(mutex_);
    return w->expired;
  }

 private:
  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (watches_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = watches_.begin();
      // A copy: the watch may be removed while this thread waits.
      const auto deadline = first->first;
      if (std::chrono::steady_clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      Watch* w = first->second;
      watches_.erase(first);
      w->expired = true;
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Watch*> watches_;
};

// One request's answers, handed over by whoever leads. Guarded by State::mutex.
struct Pending {
  std::condition_variable arrived;
  std::deque<LDAPMessage*> messages;
  bool waiting = false;  // its waiter sleeps on `arrived`
  ~Pending() {
    for (LDAPMessage* m : messages) ldap_msgfree(m);
  }
};

// GaveUp: an answer did not come in time, so the transport is taken for broken.
enum class Closed { No, Locally, ByServer, GaveUp };

bool isFinal(int type) { return type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

struct Connection::State {
  LDAP* ld = nullptr;
  UniqueFd fd;  // our own duplicate of libldap's socket: never reused while we hold it
  bool shared = true;
  std::atomic<long long> requestTimeoutMs{std::chrono::milliseconds(kRequestTimeout).count()};

  // Dial bookkeeping, reached from libldap's connect callback.
  ldap_conncb callbacks{};
  Watchdog::Watch watch;

  std::mutex sendMutex;  // the alias-dereferencing option is per handle: set and send together
  int deref = -1;        // guarded by sendMutex

  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<Pending>> pending;
  std::unordered_set<int> abandoned;
  Closed closed = Closed::No;
  std::string readError;  // detail for requests in flight when the server side ended
  std::atomic<bool> isClosed{false};
  std::atomic<bool> timedOut{false};

  // Who reads: guarded by `mutex`.
  bool leading = false;        // a thread polls and drains the socket now
  bool watcherLeads = false;   // ... and it is the watcher
  int waiters = 0;             // requests claimed and not yet released
  std::chrono::steady_clock::time_point lastRelease;
  std::condition_variable watcherWake;
  UniqueFd kick;  // eventfd that ends the watcher's poll when a waiter wants to lead

  // The watcher runs detached, so a process that ends without closing its connections (the
  // gateway ends with _exit) leaves no unjoined thread; the destructor waits for it instead.
  std::future<void> watcherDone;

  // Marks the connection closed; false when it already was.
  bool markClosed(Closed how, std::string detail) {
    std::vector<std::shared_ptr<Pending>> waiters;
    {
      std::lock_guard lock(mutex);
      if (closed != Closed::No) return false;
      closed = how;
      readError = std::move(detail);
      isClosed = true;
      for (auto& [id, p] : pending) waiters.push_back(p);
    }
    for (auto& p : waiters) p->arrived.notify_all();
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
    if (closed == Closed::Locally) return makeError(kNetworkError, "ldap: response channel closed");
    if (closed == Closed::GaveUp) return makeError(kNetworkError, readError);
    return makeError(kNetworkError, format::Sprintf("unable to read LDAP response packet: %s", readError));
  }

  // Queues `msg` for its waiter; the waiter to wake, if any.
  std::shared_ptr<Pending> deliver(LDAPMessage* msg) {
    const int id = ldap_msgid(msg);
    const bool final = isFinal(ldap_msgtype(msg));
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mutex);
      if (abandoned.count(id)) {
        if (final) abandoned.erase(id);
      } else if (id > 0) {
        auto& slot = pending[id];
        if (!slot) slot = std::make_shared<Pending>();
        slot->messages.push_back(msg);
        p = slot;
      }
    }
    if (!p) ldap_msgfree(msg);
    return p;
  }

  static void wake(std::vector<std::shared_ptr<Pending>>& woken) {
    for (auto& p : woken) p->arrived.notify_one();
    woken.clear();
  }

  // Takes everything libldap can hand out now off the wire, including what TLS and the read-ahead
  // buffer hold, and wakes each waiter once for all of it (an entry and its final result usually
  // come together); `self`, the leader's own request, needs no waking. Called by the leader only.
  void drain(const Pending* self) {
    std::vector<std::shared_ptr<Pending>> woken;
    for (;;) {
      LDAPMessage* msg = nullptr;
      timeval zero{0, 0};
      const int rc = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &zero, &msg);
      if (rc == 0) break;
      if (rc < 0) {
        wake(woken);
        markClosed(Closed::ByServer, transportError());
        return;
      }
      std::shared_ptr<Pending> p = deliver(msg);
      if (p && p.get() != self && (woken.empty() || woken.back() != p)) woken.push_back(std::move(p));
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

  // The leader stepped down (caller holds `mutex`): the watcher leads several requests, a lone
  // request's waiter leads itself.
  void handOverLocked() {
    if (waiters >= 2) {
      watcherWake.notify_one();
      return;
    }
    for (auto& [id, q] : pending) {
      if (q->waiting && q->messages.empty()) {
        q->arrived.notify_one();
        return;
      }
    }
  }

  // While nobody reads, an end the server sent since the last answer would only be seen after
  // the next request went out, and that request would fail instead of finding the connection
  // closed. So a request first takes in what the socket holds, unless another request is
  // outstanding (its leader reads) or the watcher reads already.
  void takeInQuiet() {
    {
      std::lock_guard lock(mutex);
      if (leading || waiters > 0 || closed != Closed::No) return;
      leading = true;
    }
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) drain(nullptr);
    std::lock_guard lock(mutex);
    leading = false;
    handOverLocked();
  }

  // Lone requests come in runs: the watcher watches an idle connection only once none was
  // outstanding for this long, and looks again this often meanwhile, so they need not wake it.
  static constexpr std::chrono::milliseconds kWatchDelay{50};

  void watchIdle() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed != Closed::No) return;
      const bool busy = waiters >= 2;
      const bool idle = waiters == 0 && std::chrono::steady_clock::now() - lastRelease >= kWatchDelay;
      if (leading || !(busy || idle)) {
        watcherWake.wait_for(lock, kWatchDelay);
        continue;
      }
      leading = watcherLeads = true;
      lock.unlock();
      if (awaitData(-1, true)) drain(nullptr);
      lock.lock();
      leading = watcherLeads = false;
      handOverLocked();
    }
  }

  // Takes the request's slot, which a leader may have made already for an early answer.
  std::shared_ptr<Pending> claim(int msgid) {
    std::lock_guard lock(mutex);
    if (++waiters == 2 && !leading) watcherWake.notify_one();
    auto& slot = pending[msgid];
    if (!slot) slot = std::make_shared<Pending>();
    return slot;
  }

  // Ends the wait for `msgid`; `abandon` when its final answer did not come.
  void release(int msgid, bool abandon) {
    if (abandon) {
      if (shared) {
        std::lock_guard lock(mutex);
        abandoned.insert(msgid);
      }
      if (!isClosed) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    }
    if (!shared) return;
    std::shared_ptr<Pending> p;
    std::lock_guard lock(mutex);
    --waiters;
    lastRelease = std::chrono::steady_clock::now();
    if (!leading) handOverLocked();  // one request may be left to lead itself
    auto it = pending.find(msgid);
    if (it == pending.end()) return;
    p = std::move(it->second);
    pending.erase(it);
  }

  // The next answer to `msgid`: a message, or null with `error` set (time-out, closed).
  MessagePtr next(int msgid, const std::shared_ptr<Pending>& p, std::chrono::steady_clock::time_point deadline,
                  Error& error) {
    if (!shared) return nextUnshared(msgid, deadline, error);
    std::unique_lock lock(mutex);
    for (;;) {
      if (!p->messages.empty()) {
        MessagePtr m(p->messages.front());
        p->messages.pop_front();
        return m;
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
      if (!leading && waiters == 1) {
        leading = true;
        lock.unlock();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (awaitData(static_cast<int>(std::min<long long>(ms, 1 << 30)), false)) drain(p.get());
        lock.lock();
        leading = false;
        handOverLocked();
        continue;
      }
      if (!leading) watcherWake.notify_one();
      if (watcherLeads && waiters == 1) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(kick.get(), &one, sizeof one);
      }
      // Bounded by the watcher's period too, so a hand-over that went amiss costs that much at worst.
      p->waiting = true;
      p->arrived.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kWatchDelay));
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
    LDAPMessage* msg = nullptr;
    const int rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &tv, &msg);
    if (rc > 0) return MessagePtr(msg);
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
    Error e = makeError(kNetworkError, detail);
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

namespace {

// One pass over the entry's encoding: the DN, then each attribute with its values.
// (ldap_get_values_len looks its attribute up from the start of the entry each time.)
Entry readEntry(LDAP* ld, LDAPMessage* msg) {
  Entry entry;
  BerElement* ber = nullptr;
  berval dn{};
  if (ldap_get_dn_ber(ld, msg, &ber, &dn) != LDAP_SUCCESS) {
    if (ber) ber_free(ber, 0);
    return entry;
  }
  entry.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
  for (;;) {
    berval name{};
    berval* values = nullptr;
    if (ldap_get_attribute_ber(ld, msg, ber, &name, &values) != LDAP_SUCCESS || !name.bv_val) break;
    Attribute attr{std::string(name.bv_val, name.bv_len), {}};
    if (values) {
      size_t n = 0;
      while (values[n].bv_val) ++n;
      attr.values.reserve(n);
      for (size_t i = 0; i < n; ++i) attr.values.emplace_back(values[i].bv_val, values[i].bv_len);
      ber_memfree(values);
    }
    entry.attributes.push_back(std::move(attr));
  }
  ber_free(ber, 0);
  return entry;
}

// A filter in parentheses twice, "((cn=x))", reads as the filter once: RFC 4515 never puts "("
// right after "(", so dropping the outer pair changes no valid filter, and libldap refuses it.
std::string collapseDoubledParentheses(const std::string& filter) {
  std::vector<size_t> open;
  std::vector<size_t> matchOf(filter.size(), std::string::npos);
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == '\\') {
      ++i;
    } else if (filter[i] == '(') {
      open.push_back(i);
    } else if (filter[i] == ')' && !open.empty()) {
      matchOf[open.back()] = i;
      open.pop_back();
    }
  }
  std::vector<bool> drop(filter.size(), false);
  bool any = false;
  for (size_t i = 0; i + 1 < filter.size(); ++i) {
    const size_t close = matchOf[i];
    if (close != std::string::npos && filter[i + 1] == '(' && matchOf[i + 1] == close - 1) {
      drop[i] = drop[close] = any = true;
    }
  }
  if (!any) return filter;
  std::string out;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (!drop[i]) out += filter[i];
  }
  return out;
}

}  // namespace

std::string_view Description(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Operations Error";
    case 2: return "Protocol Error";
    case 3: return "Time Limit Exceeded";
    case 4: return "Size Limit Exceeded";
    case 5: return "Compare False";
    case 6: return "Compare True";
    case 7: return "Auth Method Not Supported";
    case 8: return "Strong Auth Required";
    case 10: return "Referral";
    case 11: return "Admin Limit Exceeded";
    case 12: return "Unavailable Critical Extension";
    case 13: return "Confidentiality Required";
    case 14: return "SASL Bind In Progress";
    case 16: return "No Such Attribute";
    case 17: return "Undefined Attribute Type";
    case 18: return "Inappropriate Matching";
    case 19: return "Constraint Violation";
    case 20: return "Attribute Or Value Exists";
    case 21: return "Invalid Attribute Syntax";
    case 32: return "No Such Object";
    case 33: return "Alias Problem";
    case 34: return "Invalid DN Syntax";
    case 36: return "Alias Dereferencing Problem";
    case 48: return "Inappropriate Authentication";
    case 49: return "Invalid Credentials";
    case 50: return "Insufficient Access Rights";
    case 51: return "Busy";
    case 52: return "Unavailable";
    case 53: return "Unwilling To Perform";
    case 54: return "Loop Detect";
    case 64: return "Naming Violation";
    case 65: return "Object Class Violation";
    case 66: return "Not Allowed On Non Leaf";
    case 67: return "Not Allowed On RDN";
    case 68: return "Entry Already Exists";
    case 69: return "Object Class Mods Prohibited";
    case 71: return "Affects Multiple DSAs";
    case 80: return "Other";
    case kNetworkError: return "Network Error";
    case kFilterCompileError: return "Filter Compile Error";
    case kEmptyPassword: return "Empty password not allowed by the client";
    default: return "Unknown Result Code";
  }
}

std::string ErrorText(int code, std::string_view detail) {
  return format::Sprintf("LDAP Result Code %d %q: %s", code, Description(code), detail);
}

namespace {

struct UrlFree {
  void operator()(LDAPURLDesc* d) const { ldap_free_urldesc(d); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlFree>;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::mutex resolverMutex;
std::function<std::vector<std::string>(const std::string&)> resolverForTest;

// The signaling link's keep-alive: a peer that vanished without a word is noticed in minutes,
// not after the system's two hours.
void setTcpOptions(int fd) {
  constexpr int kKeepAliveSeconds = 15;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

// The addresses of `host` in the resolver's order; empty with `error` set when it has none.
std::vector<AddrInfoPtr> resolve(const std::string& host, int port, std::string& error) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(resolverMutex);
    if (resolverForTest) names = resolverForTest(host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (names.empty()) {
    names.push_back(host);
  } else {
    hints.ai_flags = AI_NUMERICHOST;
  }
  const std::string service = std::to_string(port);
  std::vector<AddrInfoPtr> out;
  for (const std::string& name : names) {
    addrinfo* list = nullptr;
    // No host in the URL: the local host, as libldap takes it.
    const int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      error = format::Sprintf("Can't contact LDAP server (%s: %s)", name, gai_strerror(rc));
      continue;
    }
    out.emplace_back(list);
  }
  if (!out.empty()) error.clear();
  return out;
}

// One connect, given up at `until`: the connected socket in blocking mode, or an invalid one
// with `err` set (0: the time ran out).
UniqueFd connectOne(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point until, int& err) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    err = errno;
    return {};
  }
  if (addr->sa_family != AF_UNIX) setTcpOptions(fd.get());
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      return {};
    }
    pollfd p{fd.get(), POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        err = 0;
        return {};
      }
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        err = errno;
        return {};
      }
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
    if (soError != 0) {
      err = soError;
      return {};
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    return {};
  }
  return fd;
}

std::string notOpened(std::chrono::milliseconds timeout) {
  return format::Sprintf("ldap: connection not opened within %d ms", timeout.count());
}

// The transport of `desc`, all of it opened before `deadline`. libldap would give each address
// of a name the whole network time-out, so a name of k silent addresses would take k times the
// bound; here every address left gets an even share of the time left.
UniqueFd openTransport(const LDAPURLDesc& desc, bool local, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds timeout, Error& error) {
  int err = 0;
  if (local) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = desc.lud_host && *desc.lud_host && std::strcmp(desc.lud_host, "/") != 0
                                 ? desc.lud_host
                                 : "/var/run/slapd/ldapi";
    if (path.size() >= sizeof un.sun_path) {
      error = makeError(kNetworkError, format::Sprintf("Can't contact LDAP server (socket path too long: %s)", path));
      return {};
    }
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd = connectOne(reinterpret_cast<const sockaddr*>(&un), sizeof un, deadline, err);
    if (!fd) error = makeError(kNetworkError, err ? format::Sprintf("Can't contact LDAP server (%s)", std::strerror(err))
                                                  : notOpened(timeout));
    return fd;
  }
  std::string resolveError;
  const std::vector<AddrInfoPtr> lists = resolve(desc.lud_host ? desc.lud_host : "", desc.lud_port, resolveError);
  if (lists.empty()) {
    error = makeError(kNetworkError, resolveError);
    return {};
  }
  std::vector<const addrinfo*> addresses;
  for (const AddrInfoPtr& list : lists) {
    for (const addrinfo* a = list.get(); a; a = a->ai_next) addresses.push_back(a);
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto until = now + (deadline - now) / static_cast<long>(addresses.size() - i);
    if (UniqueFd fd = connectOne(addresses[i]->ai_addr, addresses[i]->ai_addrlen, until, err)) return fd;
  }
  if (err != 0 && std::chrono::steady_clock::now() < deadline) {
    error = makeError(kNetworkError, format::Sprintf("Can't contact LDAP server (%s)", std::strerror(err)));
  } else {
    error = makeError(kNetworkError, notOpened(timeout));
  }
  return {};
}

// The version a handshake agreed on, as GnuTLS ("TLS1.2") or OpenSSL ("TLSv1.2") names it.
bool recentTls(std::string_view version) {
  return version == "TLS1.2" || version == "TLS1.3" || version == "TLSv1.2" || version == "TLSv1.3";
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The handle's text option `option`, empty when unset.
std::string textOption(LDAP* ld, int option) {
  char* value = nullptr;
  if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS || !value) return {};
  const LdapText owned(value);
  return value;
}

// libldap's GnuTLS layer keeps the reason it refused a certificate to its debug log, and says
// only "(unknown error code)". A handshake of our own, against the same trust (the handle's CA
// file and folder) and host name, names it: "self-signed certificate", "certificate has
// expired", "hostname mismatch". Empty when it finds nothing wrong or cannot tell.
std::string certificateProblem(LDAP* ld, const LDAPURLDesc& desc, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds timeout) {
  Error ignored;
  const UniqueFd fd = openTransport(desc, false, deadline, timeout, ignored);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (!fd || left.count() <= 0) return {};
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return {};
  const std::string file = textOption(ld, LDAP_OPT_X_TLS_CACERTFILE);
  const std::string dir = textOption(ld, LDAP_OPT_X_TLS_CACERTDIR);
  const int loaded = file.empty() && dir.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), file.empty() ? nullptr : file.c_str(),
                                                         dir.empty() ? nullptr : dir.c_str());
  if (loaded != 1) return {};
  // No check during the handshake: its outcome is read afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return {};
  const std::string host = desc.lud_host ? desc.lud_host : "localhost";
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return {};
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  if (SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_connect(ssl.get()) != 1) return {};
  const long result = SSL_get_verify_result(ssl.get());
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

// A failed ldap_set_option: the option's name in the error, as no caller could act on it.
Error setOption(LDAP* ld, int option, const void* value, const char* name) {
  if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return Error{};
  return makeError(kNetworkError, format::Sprintf("ldap: cannot set %s", name));
}

// The handle's options, TLS included, set on the handle alone: the environment (LDAPTLS_REQCERT)
// and ldaprc files feed libldap's defaults, so only explicit values make `secure` the only say.
// The trusted CAs stay those of the system's ldap.conf (TLS_CACERT).
Error setOptions(LDAP* ld, bool tls, bool secure) {
  const int version = LDAP_VERSION3;
  Error e = setOption(ld, LDAP_OPT_PROTOCOL_VERSION, &version, "the protocol version");
  if (e.ok()) e = setOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referral chasing");
  if (!e.ok() || !tls) return e;
  const int demand = secure ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  e = setOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "the certificate check");
  const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  if (e.ok()) e = setOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum, "the lowest TLS version");

  // Last: the new context is built from the options above.
  const int isServer = 0;
  if (e.ok()) e = setOption(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer, "a TLS context");
  return e;
}

}  // namespace

DialResult Dial(const std::string& url, bool secure, bool shared, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : lower(url.substr(0, sep));
  if (scheme == "cldap") {
    return {nullptr, makeError(kNetworkError, "unsupported scheme 'cldap': this LDAP client has no connectionless transport")};
  }
  if (scheme != "ldap" && scheme != "ldaps" && scheme != "ldapi") {
    return {nullptr, makeError(kNetworkError, format::Sprintf("Unknown scheme '%s'", scheme))};
  }
  LDAPURLDesc* parsed = nullptr;
  if (ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) {
    return {nullptr, makeError(kNetworkError, format::Sprintf("invalid URL '%s'", url))};
  }
  const UrlPtr desc(parsed);
  const bool local = scheme == "ldapi";
  const bool tls = scheme == "ldaps";

  Error error;
  UniqueFd fd = openTransport(*desc, local, deadline, timeout, error);
  if (!fd) return {nullptr, error};

  auto state = std::make_unique<Connection::State>();
  state->shared = shared;
  // Our own duplicate, for polling and shutting down: never reused while we hold it.
  state->fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!state->fd) return {nullptr, makeError(kNetworkError, std::strerror(errno))};
  if (const int rc = ldap_init_fd(fd.get(), local ? LDAP_PROTO_IPC : LDAP_PROTO_TCP, url.c_str(), &state->ld);
      rc != LDAP_SUCCESS) {
    return {nullptr, clientError(nullptr, rc)};
  }
  fd.release();  // the handle's now: the unbind closes it
  // From here the connection object owns the handle, so every way out frees it.
  Connection::State* s = state.get();
  auto conn = std::make_shared<Connection>(std::move(state));
  LDAP* ld = s->ld;
  if (Error e = setOptions(ld, tls, secure); !e.ok()) return {nullptr, e};
  // libldap would open a connection of its own for a request after this one failed; this
  // connection object stands for one transport only.
  s->callbacks.lc_add = [](LDAP*, Sockbuf*, LDAPURLDesc*, sockaddr*, ldap_conncb*) { return -1; };
  s->callbacks.lc_del = [](LDAP*, Sockbuf*, ldap_conncb*) {};
  if (Error e = setOption(ld, LDAP_OPT_CONNECT_CB, &s->callbacks, "the connect callback"); !e.ok()) return {nullptr, e};

  if (tls) {
    // The handshake has no bound of its own: the socket is shut down at the deadline.
    s->watch.deadline = deadline;
    Watchdog::instance().add(&s->watch);
    Watchdog::instance().setFd(&s->watch, s->fd.get());
    const int rc = ldap_install_tls(ld);
    Watchdog::instance().remove(&s->watch);
    if (Watchdog::instance().expired(&s->watch)) return {nullptr, makeError(kNetworkError, notOpened(timeout))};
    // libldap's GnuTLS layer ignores the lowest version set above (a priority string would say
    // it, but libldap leaks the one it replaces on every new context), so the agreed version is
    // checked before anything is sent over it.
    if (rc == LDAP_SUCCESS) {
      const std::string version = textOption(ld, LDAP_OPT_X_TLS_VERSION);
      if (!recentTls(version)) {
        return {nullptr, makeError(kNetworkError, format::Sprintf("TLS handshake failed: %s is older than TLS 1.2",
                                                                  version.empty() ? "the version" : version))};
      }
    }
    if (rc != LDAP_SUCCESS) {
      conn->Close();  // before asking again: a server may take one connection at a time
      const std::string problem = secure ? certificateProblem(ld, *desc, deadline, timeout) : std::string();
      return {nullptr, makeError(kNetworkError, "TLS handshake failed: " + (problem.empty()
                                                                                 ? clientDetail(ld, rc)
                                                                                 : "certificate refused: " + problem))};
    }
  }

  // libldap reads each message's header and body with a system call apiece; a read-ahead
  // buffer under TLS takes many answers per call, which the leader on a busy connection needs.
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb) {
    ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
  }
  if (shared) {
    s->kick = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!s->kick) return {nullptr, makeError(kNetworkError, std::strerror(errno))};
    std::promise<void> done;
    s->watcherDone = done.get_future();
    std::thread([s, done = std::move(done)]() mutable {
      s->watchIdle();
      done.set_value();
    }).detach();
  }
  return {conn, Error{}};
}

namespace {

// The transport is shut down, so nothing reaches the wire, but libldap still writes its unbind
// request to a connection it has not seen fail, which raises SIGPIPE: that signal is held back
// on this thread and taken, so freeing a handle never ends a process that did not ignore it.
void freeHandle(LDAP* ld) {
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

}  // namespace

void SetResolverForTest(std::function<std::vector<std::string>(const std::string& host)> resolve) {
  std::lock_guard lock(resolverMutex);
  resolverForTest = std::move(resolve);
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  Close();
  if (state_->watcherDone.valid()) state_->watcherDone.wait();
  if (state_->ld) freeHandle(state_->ld);
}

void Connection::Close() {
  state_->markClosed(Closed::Locally, "");
  if (state_->fd) ::shutdown(state_->fd.get(), SHUT_RDWR);
}

bool Connection::IsClosed() const { return state_->isClosed; }

bool Connection::TimedOut() const { return state_->timedOut; }

void Connection::SetRequestTimeout(std::chrono::milliseconds timeout) {
  state_->requestTimeoutMs = timeout.count();
}

Error Connection::Bind(const std::string& dn, const std::string& password) {
  State& s = *state_;
  if (password.empty()) return makeError(kEmptyPassword, "ldap: empty password not allowed by the client");
  if (s.shared) s.takeInQuiet();
  if (s.isClosed) return closedError();
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int msgid = -1;
  int rc;
  {
    std::lock_guard lock(s.sendMutex);
    rc = ldap_sasl_bind(s.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  }
  if (rc != LDAP_SUCCESS) return s.isClosed ? closedError() : clientError(s.ld, rc);

  const auto deadline = s.deadline();
  auto p = s.shared ? s.claim(msgid) : nullptr;
  Error error;
  MessagePtr msg = s.next(msgid, p, deadline, error);
  s.release(msgid, !msg);
  if (!msg) return error;
  return resultError(s.ld, msg.get());
}

SearchResult Connection::Search(const SearchRequest& r) {
  State& s = *state_;
  SearchResult out;
  if (s.shared) s.takeInQuiet();
  if (s.isClosed) {
    out.error = closedError();
    return out;
  }
  std::vector<char*> attrs;
  for (const auto& a : r.attributes) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval limit{r.timeLimitSeconds, 0};
  const std::string filter = collapseDoubledParentheses(r.filter);
  int msgid = -1;
  int rc;
  {
    std::lock_guard lock(s.sendMutex);
    if (s.deref != r.derefAliases) {
      ldap_set_option(s.ld, LDAP_OPT_DEREF, &r.derefAliases);
      s.deref = r.derefAliases;
    }
    rc = ldap_search_ext(s.ld, r.baseDN.c_str(), r.scope, filter.c_str(),
                         r.attributes.empty() ? nullptr : attrs.data(), r.typesOnly ? 1 : 0, nullptr, nullptr,
                         r.timeLimitSeconds > 0 ? &limit : nullptr, r.sizeLimit, &msgid);
  }
  if (rc != LDAP_SUCCESS) {
    out.error = rc != LDAP_FILTER_ERROR && s.isClosed ? closedError() : clientError(s.ld, rc);
    return out;
  }

  const auto deadline = s.deadline();
  auto p = s.shared ? s.claim(msgid) : nullptr;
  bool done = false;
  while (!done) {
    MessagePtr msg = s.next(msgid, p, deadline, out.error);
    if (!msg) break;
    switch (ldap_msgtype(msg.get())) {
      case LDAP_RES_SEARCH_ENTRY:
        out.entries.push_back(readEntry(s.ld, msg.get()));
        break;
      case LDAP_RES_SEARCH_REFERENCE:
        break;  // never followed, never listed
      default:
        out.error = resultError(s.ld, msg.get());
        done = true;
    }
  }
  s.release(msgid, !done);
  return out;
}

}  // namespace gw::ldapclient
