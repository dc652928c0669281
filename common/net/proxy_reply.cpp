#include "common/net/proxy_reply.h"

namespace gw::net {

void PrepareConnectParser(ConnectParser& parser) { parser.skip(true); }

std::string ConnectReplyError(const ConnectParser& parser) {
  if (parser.get().result_int() != 200) return std::string(parser.get().reason());
  return "";
}

std::string Socks5ChoiceError(const std::array<unsigned char, 2>& choice, bool haveUser, bool& sendAuth) {
  sendAuth = false;
  if (choice[0] != 5) return "unexpected protocol version " + std::to_string(choice[0]);
  if (choice[1] == 0x02 && haveUser) {
    sendAuth = true;
    return "";
  }
  if (choice[1] != 0x00) return "no acceptable authentication methods";
  return "";
}

std::string Socks5AuthError(const std::array<unsigned char, 2>& status) {
  if (status[0] != 1) return "unexpected authentication version " + std::to_string(status[0]);
  if (status[1] != 0) return "username/password authentication failed";
  return "";
}

std::string Socks5ReplyError(const std::array<unsigned char, 5>& head, std::size_t& rest) {
  rest = 0;
  if (head[0] != 5) return "unexpected protocol version " + std::to_string(head[0]);
  if (head[1] != 0) return "proxy refused the connection (reply " + std::to_string(head[1]) + ")";
  switch (head[3]) {
    case 1: rest = 3 + 2; return "";
    case 4: rest = 15 + 2; return "";
    case 3: rest = head[4] + 2u; return "";
    default: return "unknown address type " + std::to_string(head[3]);
  }
}

}  // namespace gw::net
