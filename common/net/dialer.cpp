/*
 * Opens the signaling link's TCP connection and sets up its TLS client. OpenTcp asks the proxy
 * module for a proxy, resolves and connects to either the proxy or the target, sets the socket
 * options and, behind a proxy, runs the HTTP CONNECT or SOCKS5 handshake over the same socket
 * before returning; the checks of the proxy's replies live in proxy_reply. ConfigureTls sets up
 * the shared context, PrepareTls is applied to each stream before its handshake, and TlsErrorText
 * reads the stream after a failed handshake. Each failure checked here comes back as an Error
 * whose text starts with the stage that failed.
 */
#include "common/net/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "common/net/proxy.h"
#include "common/net/proxy_reply.h"
#include "common/net/tcp_options.h"

namespace gw::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr const char* kUserAgent = "tarnivell-gateway";

// Makes an awaited operation store its failure in `ec` instead of throwing, so each step can turn
// it into an Error with its own prefix.
auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string base64(const std::string& in) {
  // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock also writes a NUL
  // after them: 5 input bytes need 4 * ((5 + 2) / 3) = 8 characters plus 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');  // with the terminating NUL it writes
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // Drops the NUL: `n` counts the characters without it.
  out.resize(static_cast<size_t>(n));
  return out;
}

// host:port for a request line or an error text, IPv6 in brackets.
std::string joinHostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal: "::1" and "443" give "[::1]:443", while "example.org" and "443"
  // give "example.org:443".
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

asio::awaitable<Error> httpConnect(tcp::socket& socket, const ProxyUrl& proxy, const WsUrl& url) {
  const std::string target = joinHostPort(url.host, url.port);
  // The request names the target, not the proxy, in both the request line and the Host header.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " + kUserAgent + "\r\n";
  // Credentials are sent only when the proxy URL carries both a user and a password.
  if (proxy.hasUser && proxy.hasPassword) {
    request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(request), withError(ec));
  if (ec) co_return Failure("proxyconnect tcp: " + ec.message());
  boost::beast::flat_buffer buffer;
  ConnectParser parser;
  // The reply to CONNECT is read as a header with no body to follow.
  PrepareConnectParser(parser);
  co_await http::async_read_header(socket, buffer, parser, withError(ec));
  if (ec) co_return Failure("proxyconnect tcp: " + ec.message());
  // Any status other than 200 fails, with the proxy's reason phrase as the text.
  co_return ConnectReplyError(parser);
}

asio::awaitable<Error> socks5Connect(tcp::socket& socket, const ProxyUrl& proxy, const WsUrl& url) {
  const std::string prefix = "socks connect tcp " + joinHostPort(proxy.host, proxy.port) + "->" +
                             joinHostPort(url.host, url.port) + ": ";
  // Username/password authentication is offered whenever a user is set, even without a password.
  const bool auth = proxy.hasUser;
  error_code ec;
  std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(socket, asio::buffer(greeting), withError(ec));
  if (ec) co_return Failure(prefix + ec.message());
  std::array<unsigned char, 2> choice{};
  co_await asio::async_read(socket, asio::buffer(choice), withError(ec));
  if (ec) co_return Failure(prefix + ec.message());
  // The proxy's choice decides whether the credentials record follows; a method that was not
  // offered fails.
  const Socks5Choice chosen = ParseSocks5Choice(choice, auth);
  if (!chosen.error.ok()) co_return Failure(prefix + chosen.error.text);
  if (chosen.sendAuth) {
    // Each length goes in a single byte, so neither may exceed 255.
    if (proxy.user.size() > 255 || proxy.password.size() > 255) co_return Failure(prefix + "user name or password too long");
    std::string record = "\x01";
    record += static_cast<char>(proxy.user.size());
    record += proxy.user;
    record += static_cast<char>(proxy.password.size());
    record += proxy.password;
    co_await asio::async_write(socket, asio::buffer(record), withError(ec));
    if (ec) co_return Failure(prefix + ec.message());
    std::array<unsigned char, 2> status{};
    co_await asio::async_read(socket, asio::buffer(status), withError(ec));
    if (ec) co_return Failure(prefix + ec.message());
    if (Error e = Socks5AuthError(status); !e.ok()) co_return Failure(prefix + e.text);
  }

  std::string request("\x05\x01\x00", 3);
  unsigned char addr[16];
  // The target is sent as an address when it is an IPv4 or IPv6 literal, otherwise as a name; the
  // buffer holds 16 bytes, the larger of the two address sizes.
  if (inet_pton(AF_INET, url.host.c_str(), addr) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, url.host.c_str(), addr) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (url.host.size() > 255) co_return Failure(prefix + "host name too long");
    request += '\x03';
    request += static_cast<char>(url.host.size());
    request += url.host;
  }
  // The port goes high byte first: 443 gives the bytes 0x01 and 0xBB.
  const int port = std::stoi(url.port);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  co_await asio::async_write(socket, asio::buffer(request), withError(ec));
  if (ec) co_return Failure(prefix + ec.message());
  std::array<unsigned char, 5> head{};  // version, reply, reserved, address type, first address byte
  co_await asio::async_read(socket, asio::buffer(head), withError(ec));
  if (ec) co_return Failure(prefix + ec.message());
  const Socks5Reply reply = ParseSocks5Reply(head);
  if (!reply.error.ok()) co_return Failure(prefix + reply.error.text);
  // The rest of the reply, bound address and port, is read only to clear it from the socket, so
  // the tunnel's data starts at the next byte.
  std::string tail(reply.rest, '\0');
  co_await asio::async_read(socket, asio::buffer(tail), withError(ec));
  if (ec) co_return Failure(prefix + ec.message());
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> OpenTcp(tcp::resolver& resolver, tcp::socket& socket, const WsUrl& url) {
  // The proxy is chosen before anything is resolved, so a bad proxy setting fails without any
  // network traffic.
  const ProxyChoice choice = ProxyFor(url);
  if (!choice.error.ok()) co_return choice.error;
  const std::optional<ProxyUrl>& proxy = choice.proxy;
  // Only the two schemes with a handshake below are accepted.
  if (proxy && proxy->scheme != "http" && proxy->scheme != "socks5") co_return Failure("proxy: unknown scheme: " + proxy->scheme);
  // Behind a proxy the connection goes to the proxy's host and port, and the target is named only
  // in the handshake.
  const std::string& host = proxy ? proxy->host : url.host;
  const std::string& port = proxy ? proxy->port : url.port;

  error_code ec;
  const auto endpoints = co_await resolver.async_resolve(host, port, withError(ec));
  if (ec) co_return Failure("dial tcp: lookup " + host + ": " + ec.message());
  co_await asio::async_connect(socket, endpoints, withError(ec));
  if (ec) co_return Failure("dial tcp " + joinHostPort(host, port) + ": " + ec.message());
  // Options are set as soon as the socket is connected, before any proxy handshake.
  SetTcpOptions(socket.native_handle());
  if (!proxy) co_return Error{};
  if (proxy->scheme == "http") co_return co_await httpConnect(socket, *proxy, url);
  co_return co_await socks5Connect(socket, *proxy, url);
}

void ConfigureTls(asio::ssl::context& context, bool secure) {
  SSL_CTX* ctx = context.native_handle();
  // Protocol versions outside 1.2 and 1.3 are refused whatever the library's defaults.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Without `secure` the peer's certificate is not checked at all, and PrepareTls then sets no
  // name check either.
  if (secure) {
    error_code ec;
    context.set_default_verify_paths(ec);
    context.set_verify_mode(asio::ssl::verify_peer);
  } else {
    context.set_verify_mode(asio::ssl::verify_none);
  }
}

Error PrepareTls(TlsStream& stream, const std::string& host, bool secure) {
  SSL* ssl = stream.native_handle();
  const bool ip = IsIpLiteral(host);
  // Server-name indication carries names only, so an IP literal sends none.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Failure("tls: cannot set the server name");
  if (!secure) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Names only from the subject alternative names: a certificate without them is not valid for
  // the host whatever its subject's CN says, as current clients hold.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The certificate is matched against an IP address or a host name, whichever `host` is.
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Failure("tls: cannot set the address check");
  } else {
    if (SSL_set1_host(ssl, host.c_str()) != 1) return Failure("tls: cannot set the host name check");
  }
  return {};
}

std::string TlsErrorText(TlsStream& stream, const error_code& ec) {
  // A failed certificate check is reported with its own reason, since the handshake's error code
  // alone does not say why.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  return "tls: " + ec.message();
}

}  // namespace gw::net
