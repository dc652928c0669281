/*
 * Parses the signaling and proxy URLs by plain string splitting. The scheme is the text before
 * "://", and the authority runs up to the first path, query or fragment character. splitHostPort
 * then yields host and port, and a missing port is filled in from the scheme. ParseProxyUrl also
 * strips user information before the last '@' and resolves its percent escapes through unescape,
 * while ParseWsUrl refuses any '@'. No state is kept.
 */
#include "common/net/url.h"
#include "common/text/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace gw::net {
namespace {

using text::AsciiLower;

// Accepts 1 to 5 ASCII digits with a value of at most 65535; the length check runs first, so stoi
// cannot overflow. For example "70000" fails, while "0" and "00080" pass.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }) &&
         std::stoi(s) <= 65535;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each "%XY" into one byte; a '%' without two hex digits after it, as in "a%2" or "%zz",
// rejects the whole value.
std::optional<std::string> unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "host[:port]" or "[v6][:port]"; false when malformed.
bool splitHostPort(const std::string& authority, std::string& host, std::string& port) {
  if (authority.empty()) return false;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // The host is taken without its brackets and is not checked as an IPv6 literal; after ']' only
    // nothing or ":port" is allowed, and "[]" fails.
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (rest.empty()) return !host.empty();
    if (rest[0] != ':') return false;
    port = rest.substr(1);
    return !host.empty() && allDigits(port);
  }
  // Without brackets, a single colon separates the port: "host:8443" gives host "host" and port
  // "8443".
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) {
    // With no colon the whole non-empty authority is the host, and port stays as the caller passed
    // it.
    host = authority;
    return true;
  }
  if (authority.find(':') != colon) return false;  // a bare IPv6 address needs brackets
  host = authority.substr(0, colon);
  port = authority.substr(colon + 1);
  return !host.empty() && allDigits(port);
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<WsUrl> ParseWsUrl(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string scheme = AsciiLower(url.substr(0, sep));
  WsUrl out;
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  std::string rest = url.substr(sep + 3);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  const size_t end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string port;
  if (!splitHostPort(authority, out.host, port)) return std::nullopt;
  out.port = port.empty() ? (out.tls ? "443" : "80") : port;
  out.hostHeader = authority;
  out.target = end == std::string::npos ? "/" : rest.substr(end);
  if (out.target[0] == '?') out.target = "/" + out.target;
  return out;
}

std::optional<ProxyUrl> ParseProxyUrl(const std::string& value) {
  ProxyUrl out;
  std::string rest = value;
  const size_t sep = value.find("://");
  if (sep == std::string::npos) {
    out.scheme = "http";
  } else {
    out.scheme = AsciiLower(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  // Path, query and fragment go first, and the last '@' is taken, so an unescaped '@' inside the
  // password still leaves the host after it.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first ':' ends the user name: "u:" sets hasPassword with an empty password, while "u"
    // sets no password.
    const size_t colon = info.find(':');
    const auto user = unescape(info.substr(0, colon));
    if (!user) return std::nullopt;
    out.hasUser = true;
    out.user = *user;
    if (colon != std::string::npos) {
      const auto password = unescape(info.substr(colon + 1));
      if (!password) return std::nullopt;
      out.hasPassword = true;
      out.password = *password;
    }
  }
  if (!splitHostPort(rest, out.host, out.port)) return std::nullopt;
  // The default port depends only on the scheme text: 1080 for socks5, 443 for https, 80 for any
  // other scheme, known or not.
  if (out.port.empty()) out.port = out.scheme == "socks5" ? "1080" : out.scheme == "https" ? "443" : "80";
  return out;
}

}  // namespace gw::net
