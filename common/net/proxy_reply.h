// The proxies' answers as the dialer reads them, apart from the reading: the HTTP CONNECT response
// header and the SOCKS5 replies. No state, no I/O.
#pragma once

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <string>

namespace gw::net {

// The CONNECT response: a header only, whatever it says about a body.
using ConnectParser = boost::beast::http::response_parser<boost::beast::http::empty_body>;
void PrepareConnectParser(ConnectParser& parser);

// The dial's error for a whole CONNECT response header: empty for status 200, else its reason.
std::string ConnectReplyError(const ConnectParser& parser);

// The SOCKS5 method choice (version, method); `sendAuth` tells whether the user record follows.
// Returns the error text after the dial's prefix, empty to go on.
std::string Socks5ChoiceError(const std::array<unsigned char, 2>& choice, bool haveUser, bool& sendAuth);

// The answer to the user record (version, status). Returns the error text, empty to go on.
std::string Socks5AuthError(const std::array<unsigned char, 2>& status);

// The first five bytes of the reply to CONNECT (version, reply, reserved, address type, first
// address byte): sets `rest` to how many bytes follow (the rest of the address and the port).
// Returns the error text, empty to go on.
std::string Socks5ReplyError(const std::array<unsigned char, 5>& head, std::size_t& rest);

}  // namespace gw::net
