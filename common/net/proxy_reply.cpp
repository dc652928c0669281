/*
 * Checks the replies of HTTP CONNECT and SOCKS5 proxies for the dialer, each function turning one
 * reply's bytes into an Error or into what the dialer must do next.
 */
#include "common/net/proxy_reply.h"

namespace gw::net {

void PrepareConnectParser(ConnectParser& parser) { parser.skip(true); }

Error ConnectReplyError(const ConnectParser& parser) {
  if (parser.get().result_int() != 200) return Failure(std::string(parser.get().reason()));
  return {};
}

Socks5Choice ParseSocks5Choice(const std::array<unsigned char, 2>& choice, bool haveUser) {
  if (choice[0] != 5) return {false, Failure("unexpected protocol version " + std::to_string(choice[0]))};
  // Username/password is accepted only when it was offered, that is when a user is set.
  if (choice[1] == 0x02 && haveUser) return {true, {}};
  if (choice[1] != 0x00) return {false, Failure("no acceptable authentication methods")};
  return {};
}

Error Socks5AuthError(const std::array<unsigned char, 2>& status) {
  if (status[0] != 1) return Failure("unexpected authentication version " + std::to_string(status[0]));
  if (status[1] != 0) return Failure("username/password authentication failed");
  return {};
}

Socks5Reply ParseSocks5Reply(const std::array<unsigned char, 5>& head) {
  if (head[0] != 5) return {0, Failure("unexpected protocol version " + std::to_string(head[0]))};
  if (head[1] != 0) return {0, Failure("proxy refused the connection (reply " + std::to_string(head[1]) + ")")};
  switch (head[3]) {
    // The head already holds the first address byte, so an IPv4 address leaves 3 bytes plus 2 for
    // the port and IPv6 leaves 15 plus 2, while for a name that byte is its length.
    case 1: return {3 + 2, {}};
    case 4: return {15 + 2, {}};
    case 3: return {head[4] + 2u, {}};
    default: return {0, Failure("unknown address type " + std::to_string(head[3]))};
  }
}

}  // namespace gw::net
