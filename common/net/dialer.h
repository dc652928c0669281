// The dialer of the signaling link below the WebSocket layer: TCP (directly or through an HTTP
// CONNECT or SOCKS5 proxy) and the TLS client settings. Runs as coroutines on the caller's I/O
// thread; the caller bounds the whole opening by cancelling the resolver and closing the socket.
// No state of its own beyond the proxy choice (common/net/proxy).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <string>

#include "common/net/error.h"
#include "common/net/url.h"

namespace gw::net {

using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

// Opens `socket` to `url`'s host and port, through the proxy chosen for it, with no-delay and
// keep-alive (15 s idle, 15 s between probes). Returns an error, or none on success.
boost::asio::awaitable<Error> OpenTcp(tcp::resolver& resolver, tcp::socket& socket, const WsUrl& url);

// Sets up a client context: TLS 1.2 and 1.3 only; with `secure` the system's trust store.
void ConfigureTls(boost::asio::ssl::context& context, bool secure);

// Sets server-name indication (names only) and, with `secure`, the check of the certificate
// against `host` (as an IP address when it is one). Returns an error, or none on success.
Error PrepareTls(TlsStream& stream, const std::string& host, bool secure);

// The text of a failed TLS handshake, with the certificate check's reason when that failed.
std::string TlsErrorText(TlsStream& stream, const boost::system::error_code& ec);

}  // namespace gw::net
