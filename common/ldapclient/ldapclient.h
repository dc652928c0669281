// Thin adapter over OpenLDAP's libldap: dial from a URL, simple bind, search, close, error texts.
// A shared connection has one reader thread that takes every answer off the wire and hands it to
// the waiter of its message id; the waiters' table is guarded by the connection's own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw::ldapclient {

// Result codes of the client's own failures.
inline constexpr int kNetworkError = 200;
inline constexpr int kFilterCompileError = 201;
inline constexpr int kEmptyPassword = 206;

// "LDAP Result Code %d %q: %s" with the code's description.
std::string ErrorText(int code, std::string_view detail);
// The description of a result code: RFC 4511 names in capitalised words, the client's own codes.
std::string_view Description(int code);

struct Error {
  int code = 0;
  std::string text;  // ErrorText of the code and its detail; empty on success
  bool ok() const { return text.empty(); }
};

struct Attribute {
  std::string name;  // as the server spelled it
  std::vector<std::string> values;
};
struct Entry {
  std::string dn;
  std::vector<Attribute> attributes;  // in the server's order
};

// Search scopes and alias dereferencing, as RFC 4511 numbers them.
inline constexpr int kScopeBase = 0;
inline constexpr int kScopeOneLevel = 1;
inline constexpr int kScopeSubtree = 2;
inline constexpr int kDerefNever = 0;
inline constexpr int kDerefInSearching = 1;
inline constexpr int kDerefFindingBase = 2;
inline constexpr int kDerefAlways = 3;

// One search, over the caller's texts: read only while the call that sends it runs.
struct SearchView {
  std::string_view baseDN;
  int scope = kScopeSubtree;
  int derefAliases = kDerefNever;
  int sizeLimit = 0;
  int timeLimitSeconds = 10;
  bool typesOnly = false;
  std::string_view filter;
  std::span<const std::string> attributes;  // empty: all user attributes
};

// The same, holding its texts; view() is the one conversion between the two.
struct SearchRequest {
  std::string baseDN;
  int scope = kScopeSubtree;
  int derefAliases = kDerefNever;
  int sizeLimit = 0;
  int timeLimitSeconds = 10;
  bool typesOnly = false;
  std::string filter;
  std::vector<std::string> attributes;  // empty: all user attributes
  SearchView view() const {
    // Field by field, by name: a field added to or moved in either struct cannot land in another.
    return {.baseDN = baseDN,
            .scope = scope,
            .derefAliases = derefAliases,
            .sizeLimit = sizeLimit,
            .timeLimitSeconds = timeLimitSeconds,
            .typesOnly = typesOnly,
            .filter = filter,
            .attributes = attributes};
  }
};

// Entries in the server's order; on a failure after the request was sent, the entries received
// so far stay beside the error.
struct SearchResult {
  std::vector<Entry> entries;
  Error error;
};

// How long the client waits for the server's answer to one request before giving up on it.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The bound on opening a connection: connecting and the TLS handshake together.
inline constexpr std::chrono::seconds kOpenTimeout{60};

class Connection;
using Handle = std::shared_ptr<Connection>;

namespace detail {
struct Pending;  // a connection's record of one request's answers
}  // namespace detail

// A search sent and not yet taken: its answers are gathered meanwhile, by the connection's
// reader. Taken once, by one thread at a time; dropped untaken, it is abandoned.
class SearchTicket {
 public:
  SearchTicket() = default;
  SearchTicket(SearchTicket&& o) noexcept;
  SearchTicket& operator=(SearchTicket&& o) noexcept;
  SearchTicket(const SearchTicket&) = delete;
  SearchTicket& operator=(const SearchTicket&) = delete;
  ~SearchTicket();

  bool valid() const { return connection_ != nullptr; }
  // The connection ended before the search's final answer came (or before it was sent).
  bool Lost() const;

 private:
  friend class Connection;
  void reset();
  Handle connection_;
  int msgid_ = -1;  // -1: the send failed, `error_` says why
  detail::Pending* slot_ = nullptr;  // null on an unshared connection
  std::size_t attributes_ = 0;  // asked for, so each entry's list is made once
  std::chrono::steady_clock::time_point deadline_;
  Error error_;
};

struct DialResult {
  Handle connection;  // null when the dial failed
  Error error;
};

namespace detail {
class CancelWatch;
}

// Lets another thread end a dial in progress: Cancel shuts down the socket being connected or
// handshaken on, which ends any wait on it, and the dial fails with "ldap: connection opening
// cancelled"; a dial given one already cancelled fails at once. One dial at a time; it must
// outlive the dial.
class DialCancel {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class detail::CancelWatch;
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  int fd_ = -1;  // the socket the dial waits on now, if any
};

// Opens a connection from an ldap, ldaps or ldapi URL. `secure` off switches off the
// verification of the server certificate (ldaps only) and changes nothing else. Connecting and
// the TLS handshake together are bounded by `timeout`. `shared` starts the reader thread so
// several threads may have requests outstanding at once; an unshared connection is used by one
// thread at a time and waits for its answers itself. `cancel`, when given, can end the dial.
DialResult Dial(const std::string& url, bool secure, bool shared = true,
                std::chrono::milliseconds timeout = kOpenTimeout, DialCancel* cancel = nullptr);

// Test seam: the numeric addresses a host name stands for, in the order to try them; an empty
// list (or no function) leaves the name to the system's resolver.
void SetResolverForTest(std::function<std::vector<std::string>(const std::string& host)> resolve);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Simple bind without controls. An empty password is refused here, without a request.
  Error Bind(const std::string& dn, const std::string& password);
  SearchResult Search(const SearchView& request);
  SearchResult Search(const SearchRequest& request) { return Search(request.view()); }
  // Sends a search whose result is taken later, so several can be out from one thread (a shared
  // connection only). TakeSearch waits for the final answer; a failed send comes back from it.
  SearchTicket SendSearch(const SearchView& request);
  SearchResult TakeSearch(SearchTicket& ticket);
  // Ends the transport without an unbind; requests in flight fail, later ones fail at once.
  // Closing again does nothing.
  void Close();
  bool IsClosed() const;
  // Closed because an answer did not come within the request time-out.
  bool TimedOut() const;

  // The bound on waiting for one answer (kRequestTimeout by default); an answer that does not
  // come in time fails its request with a network error and closes the connection, failing the
  // other requests in flight with the same error.
  void SetRequestTimeout(std::chrono::milliseconds timeout);

 private:
  friend class SearchTicket;
  std::unique_ptr<State> state_;
};

}  // namespace gw::ldapclient
