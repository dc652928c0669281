// The proxies' answers. HTTP CONNECT: arbitrary bytes, and responses built from chosen parts, fed
// in chunks to the parser as the dialer sets it up; a header it takes whole must have a status line
// "HTTP/1.x NNN reason" whose code and reason the verdict follows (only 200 opens the tunnel), and
// a built response is always taken whole, whatever it says about a body. SOCKS5: arbitrary bytes
// as the proxy's side of the exchange, read step by step as the dialer does, against the replies of
// RFC 1928 and RFC 1929 read here from the whole exchange at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/net/proxy_reply.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Check;
namespace net = gw::net;

// An empty reason phrase reaches the dial's error as the parser's standard phrase for the code
// ("Not Found" for 404), not as the empty text the response holds; the reading here follows.
constexpr bool kEmptyReasonAsStandard = true;

std::string reasonOf(int code, const std::string& written) {
  if (!written.empty() || !kEmptyReasonAsStandard) return written;
  return std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(code))));
}

struct Fed {
  bool whole = false;
  std::string error;
};

// Feeds `bytes` in chunks of the sizes `in` picks; the verdict once the header is whole.
Fed feedConnect(const std::string& bytes, FuzzedDataProvider& in) {
  net::ConnectParser parser;
  net::PrepareConnectParser(parser);
  parser.eager(true);
  std::string pending;
  std::size_t pos = 0;
  boost::beast::error_code ec;
  while (!parser.is_header_done() && pos < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - pos, in.ConsumeIntegralInRange<std::size_t>(1, 64));
    pending.append(bytes, pos, n);
    pos += n;
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec == boost::beast::http::error::need_more) ec = {};
    if (ec) return {};
    pending.erase(0, used);
  }
  if (!parser.is_header_done()) return {};
  return {true, net::ConnectReplyError(parser).text};
}

void checkStatusLine(const std::string& bytes, const Fed& fed) {
  if (!fed.whole) return;
  const std::size_t eol = bytes.find("\r\n");
  Check(eol != std::string::npos, "a header without a line end was taken");
  const std::string line = bytes.substr(0, eol);
  Check(line.size() >= 12 && line.compare(0, 7, "HTTP/1.") == 0 && std::isdigit(static_cast<unsigned char>(line[7])) &&
            line[8] == ' ' && std::isdigit(static_cast<unsigned char>(line[9])) &&
            std::isdigit(static_cast<unsigned char>(line[10])) && std::isdigit(static_cast<unsigned char>(line[11])),
        "a status line out of shape was taken");
  const std::string code = line.substr(9, 3);
  const std::string reason = reasonOf(std::stoi(code), line.size() > 13 ? line.substr(13) : "");
  Check(code == "200" ? fed.error.empty() : fed.error == reason, "the verdict does not follow the status line");
}

std::string builtResponse(FuzzedDataProvider& in, std::string& reason, int& code) {
  // At most one body framing field: the parser refuses two, or both kinds, in any answer.
  static constexpr const char* kFraming[] = {"", "Content-Length: 12\r\n", "Transfer-Encoding: chunked\r\n"};
  static constexpr const char* kFields[] = {"Connection: close", "Proxy-Agent: x/1", "Content-Type: text/html",
                                            "X-Empty:", "Via: 1.1 p"};
  code = in.ConsumeIntegralInRange(100, 999);
  reason.clear();
  for (char c : in.ConsumeRandomLengthString(30)) {
    if (c >= 0x21 && c <= 0x7e) reason += c;  // visible characters only
  }
  std::string r = "HTTP/1." + std::string(in.ConsumeBool() ? "1" : "0") + " " + std::to_string(code) + " " + reason + "\r\n";
  const int fields = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < fields; ++i) r += std::string(kFields[in.ConsumeIntegralInRange<std::size_t>(0, 4)]) + "\r\n";
  r += kFraming[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  return r + "\r\n";
}

// The dialer's SOCKS5 steps over `server` (what the proxy sends); how far it got and its verdict.
std::pair<std::size_t, std::string> socksSteps(const std::string& server, bool haveUser) {
  std::size_t pos = 0;
  auto take = [&](auto& arr) {
    if (server.size() - pos < arr.size()) return false;
    std::copy_n(server.begin() + static_cast<std::ptrdiff_t>(pos), arr.size(), arr.begin());
    pos += arr.size();
    return true;
  };
  std::array<unsigned char, 2> choice{}, status{};
  std::array<unsigned char, 5> head{};
  if (!take(choice)) return {pos, "eof"};
  const net::Socks5Choice chosen = net::ParseSocks5Choice(choice, haveUser);
  if (!chosen.error.ok()) return {pos, chosen.error.text};
  if (chosen.sendAuth) {
    if (!take(status)) return {pos, "eof"};
    if (auto e = net::Socks5AuthError(status); !e.ok()) return {pos, e.text};
  }
  if (!take(head)) return {pos, "eof"};
  const net::Socks5Reply reply = net::ParseSocks5Reply(head);
  if (!reply.error.ok()) return {pos, reply.error.text};
  if (server.size() - pos < reply.rest) return {server.size(), "eof"};
  return {pos + reply.rest, ""};
}

// RFC 1928/1929 read at once: how many bytes a proxy that lets the dial through sends, or 0.
std::size_t socksSuccessLength(const std::string& s, bool haveUser) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(0) != 5) return 0;
  std::size_t pos = 2;
  if (at(1) == 2 && haveUser) {
    if (at(2) != 1 || at(3) != 0) return 0;
    pos = 4;
  } else if (at(1) != 0) {
    return 0;
  }
  if (at(pos) != 5 || at(pos + 1) != 0) return 0;
  const int type = at(pos + 3);
  const std::size_t address = type == 1 ? 4 : type == 4 ? 16 : type == 3 && at(pos + 4) >= 0 ? 1 + at(pos + 4) : 0;
  if (address == 0) return 0;
  const std::size_t total = pos + 4 + address + 2;
  return total <= s.size() ? total : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider in(data, size);

  checkStatusLine(bytes, feedConnect(bytes, in));
  std::string reason;
  int code = 0;
  const std::string built = builtResponse(in, reason, code);
  const Fed fed = feedConnect(built, in);
  Check(fed.whole, "a well-formed CONNECT response was not taken whole");
  Check(code == 200 ? fed.error.empty() : fed.error == reasonOf(code, reason),
        "the verdict does not follow the built status");

  for (const bool haveUser : {false, true}) {
    const auto [used, error] = socksSteps(bytes, haveUser);
    const std::size_t want = socksSuccessLength(bytes, haveUser);
    Check(error.empty() == (want != 0), "SOCKS5 verdict differs from the replies read at once");
    if (error.empty()) Check(used == want, "SOCKS5 exchange read a different length");
  }
  return 0;
}
