// The signaling URL, proxy values and NO_PROXY matching. Arbitrary text must parse into parts that
// parse again to themselves; URLs and proxy values assembled from chosen parts must give those
// parts back (user and password percent-escaped byte by byte); NO_PROXY lists must follow the laws
// any reading of them keeps: a list matches when one of its entries does, letter case is ignored,
// "*" matches everything, a name matches itself and its subdomains, an IPv4 CIDR matches by its
// leading bits.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "common/net/proxy.h"
#include "common/net/url.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Check;
using gw::net::NoProxyMatches;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string percentAll(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) out += {'%', kHex[c >> 4], kHex[c & 15]};
  return out;
}

bool digitsInRange(const std::string& port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) && std::stoi(port) <= 65535;
}

// A DNS-like name: letters, digits, '-' and inner dots; never empty.
std::string name(FuzzedDataProvider& in) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string out;
  const int labels = in.ConsumeIntegralInRange(1, 4);
  for (int l = 0; l < labels; ++l) {
    if (l > 0) out += '.';
    const int len = in.ConsumeIntegralInRange(1, 6);
    for (int k = 0; k < len; ++k) out += kChars[in.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)];
  }
  // A name of digits and dots alone could read as an IPv4 address.
  return gw::net::IsIpLiteral(out) ? out + "x" : out;
}

void arbitraryText(const std::string& text) {
  if (const auto u = gw::net::ParseWsUrl(text)) {
    Check(!u->host.empty() && digitsInRange(u->port) && !u->target.empty() && u->target[0] == '/',
          "URL parts out of shape");
    Check(u->host.find_first_of("/?#@") == std::string::npos, "URL host holds a delimiter");
    const auto again = gw::net::ParseWsUrl((u->tls ? "wss://" : "ws://") + u->hostHeader + u->target);
    Check(again && again->tls == u->tls && again->host == u->host && again->port == u->port &&
              again->hostHeader == u->hostHeader && again->target == u->target,
          "URL parts do not parse to themselves");
  }
  if (const auto p = gw::net::ParseProxyUrl(text)) {
    Check(!p->host.empty() && digitsInRange(p->port), "proxy parts out of shape");
    Check(p->scheme == gw::fuzz::Lower(p->scheme), "proxy scheme not in lower case");
    if (p->hasPassword) Check(p->hasUser, "a password without a user");
  }
  // Any text is a NO_PROXY list; its laws hold for any host.
  const size_t comma = text.find(',');
  const std::string host = "Host.Example.com", port = "443";
  const bool whole = NoProxyMatches(text, host, port);
  Check(whole == NoProxyMatches(upper(text), gw::fuzz::Lower(host), port), "NO_PROXY depends on letter case");
  if (comma != std::string::npos) {
    Check(whole == (NoProxyMatches(text.substr(0, comma), host, port) || NoProxyMatches(text.substr(comma + 1), host, port)),
          "a NO_PROXY list is not the union of its entries");
  }
  Check(NoProxyMatches(text + ",*", host, port), "\"*\" does not match");
}

void chosenParts(FuzzedDataProvider& in) {
  // A signaling URL from its parts.
  const bool tls = in.ConsumeBool();
  const bool v6 = in.ConsumeBool();
  std::string host = v6 ? "2001:db8::" + std::to_string(in.ConsumeIntegral<std::uint16_t>() % 0xffff) : name(in);
  const bool withPort = in.ConsumeBool();
  const std::string port = std::to_string(in.ConsumeIntegral<std::uint16_t>());
  std::string path = "/" + name(in);
  if (in.ConsumeBool()) path += "?q=" + name(in);
  const std::string authority = (v6 ? "[" + host + "]" : host) + (withPort ? ":" + port : "");
  const std::string scheme = in.ConsumeBool() ? (tls ? "WsS" : "wS") : (tls ? "wss" : "ws");
  const auto u = gw::net::ParseWsUrl(scheme + "://" + authority + path + "#frag");
  Check(u && u->tls == tls && u->host == host && u->hostHeader == authority && u->target == path &&
            u->port == (withPort ? port : tls ? "443" : "80"),
        "URL from parts does not give them back");

  // A proxy value with user and password of arbitrary bytes.
  const std::string user = in.ConsumeRandomLengthString(40), password = in.ConsumeRandomLengthString(40);
  const int scheme2 = in.ConsumeIntegralInRange(0, 2);
  const std::string value = std::string(scheme2 == 0 ? "" : scheme2 == 1 ? "HTTP://" : "socks5://") + percentAll(user) +
                            ":" + percentAll(password) + "@" + authority + "/";
  const auto p = gw::net::ParseProxyUrl(value);
  Check(p && p->scheme == (scheme2 == 2 ? "socks5" : "http") && p->host == host && p->hasUser && p->hasPassword &&
            p->user == user && p->password == password &&
            p->port == (withPort ? port : scheme2 == 2 ? "1080" : "80"),
        "proxy value from parts does not give them back");

  // NO_PROXY entries for a chosen name.
  const std::string sub = name(in) + "." + host;
  if (!v6) {
    Check(NoProxyMatches(" " + upper(host) + " ", host, port), "a name does not match itself");
    Check(NoProxyMatches(host, sub, port) && NoProxyMatches("." + host, sub, port) &&
              NoProxyMatches("*." + host, sub, port),
          "a name does not match its subdomain");
    Check(!NoProxyMatches("." + host, host, port), "a leading dot matches the name itself");
    Check(!NoProxyMatches(sub, host, port), "a subdomain matches its parent");
    Check(!NoProxyMatches("x" + host, host, port) && !NoProxyMatches(host, "x" + host, port),
          "a name matches another that merely ends like it");
    Check(NoProxyMatches(host + ":" + port, host, port), "name:port does not match its port");
    const std::string other = std::to_string((std::stoi(port) + 1) % 65536);
    Check(!NoProxyMatches(host + ":" + other, host, port), "name:port matches another port");
  } else {
    Check(NoProxyMatches(host, host, port) && NoProxyMatches("[" + host + "]:" + port, host, port),
          "an IPv6 literal does not match itself");
  }

  // An IPv4 CIDR against an address, compared bit by bit here.
  const std::uint32_t net = in.ConsumeIntegral<std::uint32_t>(), addr = in.ConsumeIntegral<std::uint32_t>();
  const int bits = in.ConsumeIntegralInRange(0, 32);
  auto dotted = [](std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
  };
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  Check(NoProxyMatches(dotted(net) + "/" + std::to_string(bits), dotted(addr), port) == ((net & mask) == (addr & mask)),
        "IPv4 CIDR match differs from its leading bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  arbitraryText(std::string(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  chosenParts(in);
  return 0;
}
