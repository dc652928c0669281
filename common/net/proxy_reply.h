// The proxies' answers as the dialer reads them, apart from the reading: the HTTP CONNECT response
// header and the SOCKS5 replies. No state, no I/O.
#pragma once

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string>

#include "common/net/error.h"

namespace gw::net {

// The CONNECT response: a header only, whatever it says about a body.
using ConnectParser = boost::beast::http::response_parser<boost::beast::http::empty_body>;
void PrepareConnectParser(ConnectParser& parser);

// The dial's error for a whole CONNECT response header: none for status 200, else its reason.
Error ConnectReplyError(const ConnectParser& parser);

// The SOCKS5 method choice (version, method): whether the user record follows, or the error text
// after the dial's prefix.
struct Socks5Choice {
  bool sendAuth = false;
  Error error;
};
Socks5Choice ParseSocks5Choice(const std::array<unsigned char, 2>& choice, bool haveUser);

// The answer to the user record (version, status): the error text, none to go on.
Error Socks5AuthError(const std::array<unsigned char, 2>& status);

// The first five bytes of the reply to CONNECT (version, reply, reserved, address type, first
// address byte): how many bytes follow (the rest of the address and the port), or the error text.
struct Socks5Reply {
  std::size_t rest = 0;
  Error error;
};
Socks5Reply ParseSocks5Reply(const std::array<unsigned char, 5>& head);

}  // namespace gw::net
