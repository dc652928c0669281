// The gateway's one shared directory connection and the base DN learned from the root entry,
// kept by the directory worker; Search runs one search on it and reconnects once when it finds it
// closed. `_connect` and `_basDN` are guarded by the read-write lock `_sync`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ldapclient/ldapclient.h"
#include "src/message/message.h"

namespace gw::ldap {

// Directory statuses, carried unchanged into a reply's "status".
inline constexpr std::int64_t StatusOk = 0;
inline constexpr std::int64_t StatusFailed = 1;
inline constexpr std::int64_t StatusGroupsFailed = 2;
inline constexpr std::int64_t StatusUnreachable = 23;

// One attribute (name as the server spelled it, values in order) and one entry (attributes in the
// server's order): the adapter's records, handed on without a copy.
using Attribute = ldapclient::Attribute;
using Entry = ldapclient::Entry;

// Outcome of Search: the entries in the server's order when `error` is empty.
struct SearchResult {
  std::vector<Entry> entries;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Starts the directory worker (first step at once); logs "host setting not found" and starts
// nothing when LDAP Url is empty. Connect opens connections again from now on.
void Init();
// Ends the opening in progress (dial, bind or root-entry search) without waiting for the write
// lock, so that no later Connect opens anything until the next Init; then closes the held
// connection, hands the stop request to the worker, logs "stopped".
void Stop();
// Body of the directory worker task.
void Worker();
// Replaces the held connection by a new bound one and learns the base DN. Holds the write lock of
// `_sync` for its whole run. True when the bind succeeded; false at once after a Stop.
bool Connect();
// One search on the held connection: size limit 0, time limit 10 s. A failure whose text holds
// "connection closed" reconnects and repeats once.
SearchResult Search(const std::string& baseDN, int scope, int derefAliases, const std::string& filter,
                    const std::vector<std::string>& attributes);
// A search sent ahead of its turn on the held connection, so several can be out from one task;
// Take gives its outcome at its turn. The texts it was given must outlive it.
class SearchAhead {
 public:
  SearchAhead() = default;
  // As Search: a failure whose text holds "connection closed" reconnects and repeats once, other
  // failures are logged. The search counts as made only now: one whose connection ended before
  // its answer came is repeated in the same way, once.
  SearchResult Take();
  // Sends it again on the held connection when its own ended before its answer came and another
  // one is held now.
  void Renew();

 private:
  friend SearchAhead SearchAsync(std::string_view, int, int, std::string_view, std::span<const std::string>);
  ldapclient::SearchView request_;
  ldapclient::Handle used_;  // null: no connection was held
  ldapclient::SearchTicket ticket_;
};
SearchAhead SearchAsync(std::string_view baseDN, int scope, int derefAliases, std::string_view filter,
                        std::span<const std::string> attributes);

// The base DN learned by the last Connect (copied under the read lock).
std::string BaseDN();

// Group listing ("rgroups"): the list (absent when nothing found or failed) and the status.
std::pair<std::optional<std::vector<message::Group>>, std::int64_t> GetGroups();
// Group-user expansion ("rgroupusers").
std::pair<std::optional<std::vector<message::User>>, std::int64_t> GetGroupUsers(const std::string& groupDN);
// Login check ("rlogin"): StatusOk, StatusFailed or StatusUnreachable.
std::int64_t Login(const std::string& login, const std::string& password);

// Test seams. ResetForTest drops the held connection and base DN and forgets a Stop (no worker
// may run); SetClockForTest replaces the current time (whole seconds since 1970) that the
// group-user expansion compares expiries with (nullptr: the real clock); SetRequestTimeoutForTest
// bounds the wait for each directory answer on connections opened afterwards.
void ResetForTest();
void SetClockForTest(std::function<std::int64_t()> nowSeconds);
void SetRequestTimeoutForTest(std::chrono::milliseconds timeout);
// Test seam: whether a connection object is held and has been found closed.
bool HeldConnectionClosedForTest();

}  // namespace gw::ldap
