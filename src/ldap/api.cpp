// The shared directory connection and base DN, replaced only by Connect under the write lock of
// `_sync`; everyone else copies them under the read lock and releases it before any request. The
// opening in progress and the stop are guarded by `_openingMutex` instead, so Stop reaches them
// while Connect holds the write lock.
#include "src/ldap/api.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/logger/logger.h"
#include "common/sync/random.h"
#include "common/sync/sync.h"
#include "src/config/config.h"
#include "src/ldap/detail.h"

namespace gw::ldap {
namespace {

constexpr std::string_view kModule = "LDAP";
constexpr const char* rootFilter = "(|(objectClass=top)(objectClass=domain))";
constexpr std::string_view kBaseAttribute = "rootDomainNamingContext";
constexpr int kTimeLimitSeconds = 10;

sync::Channel<bool>* init() { return new sync::Channel<bool>(0); }

std::shared_mutex _sync;
ldapclient::Handle _connect;
std::string _basDN;
// Made at program start and never destroyed: the worker may still wait on it at exit.
sync::Channel<bool>* const _stop = init();

// The worker Init started, which Stop hands the request to and joins. Never destroyed: a process
// that ends without Stop must not be ended by a joinable thread's destructor.
std::mutex _workerMutex;
std::thread& _worker = *new std::thread();

std::atomic<long long> _requestTimeoutMs{std::chrono::milliseconds(ldapclient::kRequestTimeout).count()};

// A directory that accepts and never answers would hold Connect, and with it the write lock, for
// as long as its bounds allow, time after time. So Stop sets `_stopping`, from then on no Connect
// opens anything, and it ends the opening in progress: its dial, or the new connection's bind and
// root-entry search. Init clears it.
std::mutex _openingMutex;
bool _stopping = false;
ldapclient::DialCancel* _dialing = nullptr;  // the dial of the Connect that runs, while it dials
ldapclient::Handle _opened;                   // its new connection, while it binds and searches

ldapclient::Handle heldConnection() {
  std::shared_lock lock(_sync);
  return _connect;
}

// One search on the held connection; `used` is the connection it ran on (null when none was held).
ldapclient::SearchResult noConnection() {
  ldapclient::SearchResult none;
  none.error = {ldapclient::kNetworkError,
                ldapclient::ErrorText(ldapclient::kNetworkError, "ldap: no connection to the directory")};
  return none;
}

ldapclient::SearchResult searchOnce(const ldapclient::SearchView& request, ldapclient::Handle& used) {
  used = heldConnection();
  if (!used) return noConnection();
  return used->Search(request);
}

bool connectLocked();

// Makes `dialing` the dial Stop may cancel from now on; false when a stop came first.
bool startOpening(ldapclient::DialCancel* dialing) {
  std::lock_guard lock(_openingMutex);
  if (_stopping) return false;
  _dialing = dialing;
  return true;
}

// Hands the new connection (null: none) over to Stop in place of the dial; closed at once when a
// stop came meanwhile.
void opened(const ldapclient::Handle& connection) {
  std::lock_guard lock(_openingMutex);
  _dialing = nullptr;
  _opened = connection;
  if (_stopping && connection) connection->Close();
}

// Ends Connect's turn with Stop, on every way out.
struct OpeningDone {
  ~OpeningDone() {
    std::lock_guard lock(_openingMutex);
    _dialing = nullptr;
    _opened.reset();
  }
};

// Connects unless the held connection is no longer `failed`: then another task has replaced it
// already, and a second replacement would close the connection that task's repeated search runs
// on. `failed` is held by the caller, so its address cannot name a newer connection.
void reconnectIfStill(const ldapclient::Handle& failed) {
  std::unique_lock lock(_sync);
  if (_connect == failed) connectLocked();
}

// The request of Search over the caller's texts: size limit 0, time limit 10 s, no types only.
ldapclient::SearchView view(std::string_view baseDN, int scope, int derefAliases, std::string_view filter,
                            std::span<const std::string> attributes) {
  return {.baseDN = baseDN,
          .scope = scope,
          .derefAliases = derefAliases,
          .sizeLimit = 0,
          .timeLimitSeconds = kTimeLimitSeconds,
          .typesOnly = false,
          .filter = filter,
          .attributes = attributes};
}

SearchResult toResult(ldapclient::SearchResult r) {
  SearchResult out;
  if (!r.error.ok()) {
    out.error = std::move(r.error.text);
    return out;
  }
  out.entries = std::move(r.entries);
  return out;
}

// What Search returns for its first attempt `first` on `used`: the reconnect-and-retry rule, once,
// for a failure that found the connection closed or, with `lost`, lost it.
SearchResult outcome(const ldapclient::SearchView& request, ldapclient::SearchResult first, ldapclient::Handle& used,
                     bool lost) {
  if (first.error.ok()) return toResult(std::move(first));
  if (lost || first.error.text.find("connection closed") != std::string::npos) {
    reconnectIfStill(used);
    return toResult(searchOnce(request, used));
  }
  logger::Error(kModule, "search error %s", first.error.text);
  return toResult(std::move(first));
}

}  // namespace

// The directory dial: the TLS choice of LDAP Secure; the bound on answers from the test seam.
ldapclient::DialResult detail::dial(bool shared, ldapclient::DialCancel* cancel) {
  const config::LDAPSettings settings = config::Get().LDAP;
  ldapclient::DialResult d = ldapclient::Dial(settings.Url, settings.Secure, shared, ldapclient::kOpenTimeout, cancel);
  if (d.connection) d.connection->SetRequestTimeout(std::chrono::milliseconds(_requestTimeoutMs.load()));
  return d;
}

void Init() {
  {
    std::lock_guard lock(_openingMutex);
    _stopping = false;
  }
  if (config::Get().LDAP.Url.empty()) {
    logger::Error(kModule, "host setting not found");
    return;
  }
  std::lock_guard lock(_workerMutex);
  if (_worker.joinable()) return;
  _worker = std::thread(Worker);
}

void Stop() {
  {
    std::lock_guard lock(_openingMutex);
    _stopping = true;
    if (_dialing) _dialing->Cancel();
    if (_opened) _opened->Close();
  }
  // The Connect that held the write lock ends soon now, and no later one opens anything.
  if (const ldapclient::Handle c = heldConnection()) c->Close();
  {
    std::lock_guard lock(_workerMutex);
    // Without a worker nobody would take the request.
    if (_worker.joinable()) {
      _stop->Send(true);
      _worker.join();
    }
  }
  logger::Info(kModule, "stopped");
}

void Worker() {
  std::chrono::seconds wait{0};
  for (;;) {
    if (_stop->ReceiveFor(wait)) return;
    // A connection given up for want of an answer is replaced too, so the next command need not
    // find it closed first.
    if (const ldapclient::Handle c = heldConnection(); !c) {
      Connect();
    } else if (c->TimedOut()) {
      reconnectIfStill(c);
    }
    wait = sync::RandomWait();
  }
}

bool Connect() {
  std::unique_lock lock(_sync);
  return connectLocked();
}

namespace {

// Connect's body; the caller holds the write lock of `_sync`. After a stop it opens nothing.
bool connectLocked() {
  ldapclient::DialCancel cancel;
  const OpeningDone done;
  if (!startOpening(&cancel)) return false;
  if (_connect) _connect->Close();
  const config::LDAPSettings settings = config::Get().LDAP;
  ldapclient::DialResult d = detail::dial(true, &cancel);
  opened(d.connection);
  _connect = d.connection;
  if (!_connect) {
    logger::Error(kModule, "connect error %s", d.error.text);
    return false;
  }
  _basDN.clear();
  if (const ldapclient::Error e = _connect->Bind(settings.User, settings.Password); !e.ok()) {
    logger::Error(kModule, "bind error %s", e.text);
    _connect->Close();
    return false;
  }
  ldapclient::SearchRequest root;
  root.baseDN = "";
  root.scope = ldapclient::kScopeBase;
  root.derefAliases = ldapclient::kDerefAlways;
  root.timeLimitSeconds = kTimeLimitSeconds;
  root.filter = rootFilter;
  const ldapclient::SearchResult r = _connect->Search(root);
  if (!r.error.ok()) logger::Error(kModule, "search error %s", r.error.text);
  if (!r.entries.empty()) {
    for (const Attribute& a : r.entries.front().attributes) {
      if (a.name == kBaseAttribute) {
        if (!a.values.empty()) _basDN = a.values.front();
        break;
      }
    }
  }
  logger::Info(kModule, "connected to '%s' as '%s' base: '%s'", settings.Url, settings.User, _basDN);
  return true;
}

}  // namespace

SearchResult Search(const std::string& baseDN, int scope, int derefAliases, const std::string& filter,
                    const std::vector<std::string>& attributes) {
  const ldapclient::SearchView request = view(baseDN, scope, derefAliases, filter, attributes);
  ldapclient::Handle used;
  ldapclient::SearchResult first = searchOnce(request, used);
  return outcome(request, std::move(first), used, false);
}

SearchAhead SearchAsync(std::string_view baseDN, int scope, int derefAliases, std::string_view filter,
                        std::span<const std::string> attributes) {
  SearchAhead a;
  a.request_ = view(baseDN, scope, derefAliases, filter, attributes);
  a.used_ = heldConnection();
  if (a.used_) a.ticket_ = a.used_->SendSearch(a.request_);
  return a;
}

SearchResult SearchAhead::Take() {
  if (!used_) return outcome(request_, noConnection(), used_, false);
  ldapclient::SearchResult first = used_->TakeSearch(ticket_);
  // Ended with its connection, not answered: a time-out is a failure of its own, as in Search.
  const bool lost = !first.error.ok() && first.error.code == ldapclient::kNetworkError && used_->IsClosed() &&
                    !used_->TimedOut();
  return outcome(request_, std::move(first), used_, lost);
}

void SearchAhead::Renew() {
  if (!used_ || !ticket_.Lost()) return;
  ldapclient::Handle now = heldConnection();
  if (!now || now == used_ || now->IsClosed()) return;
  ticket_ = now->SendSearch(request_);
  used_ = std::move(now);
}

std::string BaseDN() {
  std::shared_lock lock(_sync);
  return _basDN;
}

void ResetForTest() {
  std::unique_lock lock(_sync);
  if (_connect) _connect->Close();
  _connect.reset();
  _basDN.clear();
  std::lock_guard opening(_openingMutex);
  _stopping = false;
}

void SetRequestTimeoutForTest(std::chrono::milliseconds timeout) { _requestTimeoutMs = timeout.count(); }

bool HeldConnectionClosedForTest() {
  const ldapclient::Handle c = heldConnection();
  return c && c->IsClosed();
}

}  // namespace gw::ldap
