/*
 * Picks the proxy for a signaling URL from the environment and decides which hosts bypass it.
 * ProxyFor reads the three variables through environment(), which caches them under the mutex
 * until the test reset clears the cache, then lets loopback targets and NO_PROXY entries go direct
 * before it parses the proxy value. NoProxyMatches walks the comma-separated entries, comparing
 * CIDR ranges, IP literals and domain suffixes, each optionally bound to a port.
 */
#include "common/net/proxy.h"
#include "common/text/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace gw::net {
namespace {

struct Environment {
  std::string httpsProxy, httpProxy, noProxy;
};

std::mutex _mutex;
std::optional<Environment> _env;

std::string getenvOr(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // The upper-case name wins unless it is unset or empty.
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

Environment environment() {
  std::lock_guard lock(_mutex);
  if (!_env) _env = Environment{getenvOr("HTTPS_PROXY", "https_proxy"), getenvOr("HTTP_PROXY", "http_proxy"),
                                getenvOr("NO_PROXY", "no_proxy")};
  // Returns a copy, so callers read it without holding the mutex.
  return *_env;
}

using text::AsciiLower;

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Address bytes of an IP literal, empty when `host` is none.
std::string ipBytes(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

bool inCidr(const std::string& cidr, const std::string& ip) {
  const size_t slash = cidr.find('/');
  const std::string net = ipBytes(cidr.substr(0, slash));
  // A range matches only an address of its own family: 4 bytes against 4, 16 against 16.
  if (net.empty() || net.size() != ip.size()) return false;
  const std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 || !std::all_of(bitsText.begin(), bitsText.end(), ::isdigit)) return false;
  const size_t bits = std::stoul(bitsText);
  if (bits > net.size() * 8) return false;
  for (size_t i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool NoProxyMatches(const std::string& noProxy, const std::string& hostIn, const std::string& port) {
  const std::string host = AsciiLower(hostIn);
  // Empty unless the host is an IP literal, so CIDR entries never match a name.
  const std::string ip = ipBytes(host);
  std::stringstream ss(noProxy);
  std::string entry;
  while (std::getline(ss, entry, ',')) {
    entry = AsciiLower(text::Trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!ip.empty() && inCidr(entry, ip)) return true;
      continue;
    }
    // An entry may name a port: "host:port" or "[v6]:port".
    std::string name = entry, entryPort;
    if (entry[0] == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      name = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      name = entry.substr(0, entry.find(':'));
      entryPort = entry.substr(entry.find(':') + 1);
    }
    // An entry with a port applies to that port only.
    if (!entryPort.empty() && entryPort != port) continue;
    const std::string nameIp = ipBytes(name);
    if (!nameIp.empty()) {
      if (nameIp == ip) return true;
      continue;
    }
    // A leading "*." is treated like a leading dot.
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    // A dotted entry matches subdomains only: ".example.com" matches "a.example.com" but not
    // "example.com"; a plain entry matches the name itself or any subdomain, but not
    // "badexample.com".
    if (name[0] == '.') {
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0) return true;
    } else if (host == name ||
               (host.size() > name.size() && host.compare(host.size() - name.size() - 1, name.size() + 1, "." + name) == 0)) {
      return true;
    }
  }
  return false;
}

ProxyChoice ProxyFor(const WsUrl& url) {
  const Environment env = environment();
  const std::string& value = url.tls ? env.httpsProxy : env.httpProxy;
  if (value.empty()) return {};
  // Loopback targets go direct before NO_PROXY is consulted.
  if (AsciiLower(url.host) == "localhost" || isLoopback(url.host)) return {};
  if (NoProxyMatches(env.noProxy, url.host, url.port)) return {};
  std::optional<ProxyUrl> proxy = ParseProxyUrl(value);
  // The value may carry a password: it is never repeated in the error text.
  if (!proxy) return {std::nullopt, Failure("proxy: invalid proxy address")};
  return {std::move(proxy), {}};
}

void ResetProxyEnvironmentForTest() {
  std::lock_guard lock(_mutex);
  _env.reset();
}

}  // namespace gw::net
