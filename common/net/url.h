// URLs of the signaling link ("wss"/"ws") and of proxies: parsed into the parts the dialer needs.
// No state.
#pragma once

#include <optional>
#include <string>

namespace gw::net {

inline constexpr const char* kMalformedUrl = "malformed ws or wss URL";

struct WsUrl {
  bool tls = false;         // "wss"
  std::string host;         // without brackets or port, as written otherwise
  std::string port;         // the URL's port, or 443 / 80
  std::string hostHeader;   // host as written, with the port when the URL gives one
  std::string target;       // path (at least "/") with "?query" when there is one
};

// Parses a "wss://" or "ws://" URL (scheme in any letter case). Nothing for any other scheme, for
// user information, for a missing host or a port that is not a number.
std::optional<WsUrl> ParseWsUrl(const std::string& url);

struct ProxyUrl {
  std::string scheme;  // lower case; "http" when the value names none
  std::string host;
  std::string port;
  bool hasUser = false;
  bool hasPassword = false;
  std::string user;      // percent escapes resolved
  std::string password;  // percent escapes resolved
};

// Parses a proxy value from the environment; a value without "scheme://" counts as "http".
std::optional<ProxyUrl> ParseProxyUrl(const std::string& value);

// True when `host` is an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(const std::string& host);

}  // namespace gw::net
