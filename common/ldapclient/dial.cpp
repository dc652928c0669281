// The directory dial: the client opens the transport itself, so one deadline bounds every
// address of a name and the TLS handshake together, then hands the socket to libldap.
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openldap.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/format/format.h"
#include "common/ldapclient/connection.h"
#include "common/ldapclient/errors.h"
#include "common/ldapclient/handles.h"
#include "common/ldapclient/ldapclient.h"
#include "common/ldapclient/watchdog.h"
#include "common/net/tcp_options.h"
#include "common/text/text.h"

namespace gw::ldapclient {

namespace detail {

// While it lives, `fd` is the socket that Cancel of `cancel` shuts down; released before the
// descriptor can be closed, so a cancel never reaches a reused number. Not ok when the dial was
// cancelled before: there is nothing to wait for.
class CancelWatch {
 public:
  CancelWatch(DialCancel* cancel, int fd) : cancel_(cancel) {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mutex_);
    ok_ = !cancel_->cancelled_;
    if (ok_) cancel_->fd_ = fd;
  }
  ~CancelWatch() {
    if (!cancel_) return;
    std::lock_guard lock(cancel_->mutex_);
    cancel_->fd_ = -1;
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  bool ok() const { return ok_; }

 private:
  DialCancel* cancel_;
  bool ok_ = true;
};

}  // namespace detail

namespace {

using detail::CancelWatch;
using detail::ClientDetail;
using detail::ClientError;
using detail::DialWatch;
using detail::HandlePtr;
using detail::LdapText;
using detail::MakeError;
using detail::Open;
using detail::UniqueFd;
using detail::UrlPtr;


struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::mutex resolverMutex;
std::function<std::vector<std::string>(const std::string&)> resolverForTest;

// The addresses of `host` in the resolver's order; empty with `error` set when it has none.
std::vector<AddrInfoPtr> resolve(const std::string& host, int port, std::string& error) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(resolverMutex);
    if (resolverForTest) names = resolverForTest(host);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (names.empty()) {
    names.push_back(host);
  } else {
    hints.ai_flags = AI_NUMERICHOST;
  }
  const std::string service = std::to_string(port);
  std::vector<AddrInfoPtr> out;
  for (const std::string& name : names) {
    addrinfo* list = nullptr;
    // No host in the URL: the local host, as libldap takes it.
    const int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      error = format::Sprintf("Can't contact LDAP server (%s: %s)", name, gai_strerror(rc));
      continue;
    }
    out.emplace_back(list);
  }
  if (!out.empty()) error.clear();
  return out;
}

bool cancelled(const DialCancel* cancel) { return cancel && cancel->Cancelled(); }

// One connect, given up at `until` or when `cancel` shuts the socket down: the connected socket in
// blocking mode, or an invalid one with `err` set (0: the time ran out).
UniqueFd connectOne(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point until, int& err,
                    DialCancel* cancel) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    err = errno;
    return {};
  }
  const CancelWatch watch(cancel, fd.get());
  if (!watch.ok()) {
    err = ECANCELED;
    return {};
  }
  if (addr->sa_family != AF_UNIX) net::SetTcpOptions(fd.get());
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      return {};
    }
    pollfd p{fd.get(), POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        err = 0;
        return {};
      }
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        err = errno;
        return {};
      }
    }
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) soError = errno;
    if (soError != 0) {
      err = soError;
      return {};
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    return {};
  }
  return fd;
}

std::string notOpened(std::chrono::milliseconds timeout) {
  return format::Sprintf("ldap: connection not opened within %d ms", timeout.count());
}

// The transport of `desc`, all of it opened before `deadline`. libldap would give each address
// of a name the whole network time-out, so a name of k silent addresses would take k times the
// bound; here every address left gets an even share of the time left.
UniqueFd openTransport(const LDAPURLDesc& desc, bool local, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds timeout, Error& error, DialCancel* cancel = nullptr) {
  int err = 0;
  if (local) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = desc.lud_host && *desc.lud_host && std::strcmp(desc.lud_host, "/") != 0
                                 ? desc.lud_host
                                 : "/var/run/slapd/ldapi";
    if (path.size() >= sizeof un.sun_path) {
      error = MakeError(kNetworkError, format::Sprintf("Can't contact LDAP server (socket path too long: %s)", path));
      return {};
    }
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd = connectOne(reinterpret_cast<const sockaddr*>(&un), sizeof un, deadline, err, cancel);
    if (!fd) error = MakeError(kNetworkError, err ? format::Sprintf("Can't contact LDAP server (%s)", std::strerror(err))
                                                  : notOpened(timeout));
    return fd;
  }
  std::string resolveError;
  const std::vector<AddrInfoPtr> lists = resolve(desc.lud_host ? desc.lud_host : "", desc.lud_port, resolveError);
  if (lists.empty()) {
    error = MakeError(kNetworkError, resolveError);
    return {};
  }
  std::vector<const addrinfo*> addresses;
  for (const AddrInfoPtr& list : lists) {
    for (const addrinfo* a = list.get(); a; a = a->ai_next) addresses.push_back(a);
  }
  for (size_t i = 0; i < addresses.size() && !cancelled(cancel); ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto until = now + (deadline - now) / static_cast<long>(addresses.size() - i);
    if (UniqueFd fd = connectOne(addresses[i]->ai_addr, addresses[i]->ai_addrlen, until, err, cancel)) return fd;
  }
  if (err != 0 && std::chrono::steady_clock::now() < deadline) {
    error = MakeError(kNetworkError, format::Sprintf("Can't contact LDAP server (%s)", std::strerror(err)));
  } else {
    error = MakeError(kNetworkError, notOpened(timeout));
  }
  return {};
}

// The version a handshake agreed on, as GnuTLS ("TLS1.2") or OpenSSL ("TLSv1.2") names it.
bool recentTls(std::string_view version) {
  return version == "TLS1.2" || version == "TLS1.3" || version == "TLSv1.2" || version == "TLSv1.3";
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The handle's text option `option`, empty when unset.
std::string textOption(LDAP* ld, int option) {
  char* value = nullptr;
  if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS || !value) return {};
  const LdapText owned(value);
  return value;
}

// libldap's GnuTLS layer keeps the reason it refused a certificate to its debug log, and says
// only "(unknown error code)". A handshake of our own, against the same trust (the handle's CA
// file and folder, from which its context was built; none: nothing trusted) and host name, names
// it: "self-signed certificate", "certificate has expired", "hostname mismatch". Empty when it
// finds nothing wrong or cannot tell.
std::string certificateProblem(LDAP* ld, const LDAPURLDesc& desc, std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds timeout) {
  Error ignored;
  const UniqueFd fd = openTransport(desc, false, deadline, timeout, ignored);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (!fd || left.count() <= 0) return {};
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return {};
  const std::string file = textOption(ld, LDAP_OPT_X_TLS_CACERTFILE);
  const std::string dir = textOption(ld, LDAP_OPT_X_TLS_CACERTDIR);
  if ((!file.empty() || !dir.empty()) &&
      SSL_CTX_load_verify_locations(ctx.get(), file.empty() ? nullptr : file.c_str(),
                                    dir.empty() ? nullptr : dir.c_str()) != 1) {
    return {};
  }
  // No check during the handshake: its outcome is read afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return {};
  const std::string host = desc.lud_host ? desc.lud_host : "localhost";
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return {};
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  }
  if (SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_connect(ssl.get()) != 1) return {};
  const long result = SSL_get_verify_result(ssl.get());
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

// libldap would open a connection of its own for a request after this one failed; a connection
// object stands for one transport only.
int refuseConnect(LDAP*, Sockbuf*, LDAPURLDesc*, sockaddr*, ldap_conncb*) { return -1; }
void ignoreDisconnect(LDAP*, Sockbuf*, ldap_conncb*) {}
ldap_conncb refuseOwnConnects{refuseConnect, ignoreDisconnect, nullptr};

// A failed ldap_set_option: the option's name in the error, as no caller could act on it.
Error setOption(LDAP* ld, int option, const void* value, const char* name) {
  if (ldap_set_option(ld, option, value) == LDAP_OPT_SUCCESS) return Error{};
  return MakeError(kNetworkError, format::Sprintf("ldap: cannot set %s", name));
}

// A text option of libldap's configuration (ldap.conf, the file LDAPCONF names, ldaprc files,
// LDAPTLS_* variables), empty when unset.
Error configuredText(int option, const char* name, std::string& value) {
  char* text = nullptr;
  if (ldap_get_option(nullptr, option, &text) != LDAP_OPT_SUCCESS) {
    return MakeError(kNetworkError, format::Sprintf("ldap: cannot read %s", name));
  }
  const LdapText owned(text);
  value = text ? text : "";
  return Error{};
}

// The CAs a checking handle trusts: the CA file and folder that libldap's configuration names,
// which a handle made from a descriptor does not take over, so its own context would trust
// nothing. With neither named, the system's default trust: OpenSSL's default CA file (or the one
// SSL_CERT_FILE names), which GnuTLS would not load by itself.
Error setTrust(LDAP* ld) {
  std::string file, dir;
  Error e = configuredText(LDAP_OPT_X_TLS_CACERTFILE, "the CA file setting", file);
  if (e.ok()) e = configuredText(LDAP_OPT_X_TLS_CACERTDIR, "the CA folder setting", dir);
  if (!e.ok()) return e;
  if (file.empty() && dir.empty()) {
    const char* fromEnvironment = secure_getenv(X509_get_default_cert_file_env());
    file = fromEnvironment && *fromEnvironment ? fromEnvironment : X509_get_default_cert_file();
    if (::access(file.c_str(), R_OK) != 0) file.clear();
  }
  if (!file.empty()) e = setOption(ld, LDAP_OPT_X_TLS_CACERTFILE, file.c_str(), "the CA file");
  if (e.ok() && !dir.empty()) e = setOption(ld, LDAP_OPT_X_TLS_CACERTDIR, dir.c_str(), "the CA folder");
  return e;
}

// The handle's options, TLS included, set on the handle alone: the environment (LDAPTLS_REQCERT)
// and ldaprc files feed libldap's defaults, so only explicit values make `secure` the only say.
// A handle that checks builds its TLS context from the CAs of setTrust; one that does not
// trusts no CA, as it asks for none.
Error setOptions(LDAP* ld, bool tls, bool secure) {
  const int version = LDAP_VERSION3;
  Error e = setOption(ld, LDAP_OPT_PROTOCOL_VERSION, &version, "the protocol version");
  if (e.ok()) e = setOption(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referral chasing");
  if (e.ok()) e = setOption(ld, LDAP_OPT_CONNECT_CB, &refuseOwnConnects, "the connect callback");
  if (!e.ok() || !tls) return e;
  const int demand = secure ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
  e = setOption(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "the certificate check");
  const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  if (e.ok()) e = setOption(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum, "the lowest TLS version");
  if (e.ok() && secure) e = setTrust(ld);

  // Last: the new context is built from the options above.
  const int isServer = 0;
  if (e.ok()) e = setOption(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer, "a TLS context");
  return e;
}

}  // namespace

void DialCancel::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool DialCancel::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

DialResult Dial(const std::string& url, bool secure, bool shared, std::chrono::milliseconds timeout,
                DialCancel* cancel) {
  const DialResult cancelledDial{nullptr, MakeError(kNetworkError, "ldap: connection opening cancelled")};
  if (cancelled(cancel)) return cancelledDial;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : text::AsciiLower(url.substr(0, sep));
  if (scheme == "cldap") {
    return {nullptr, MakeError(kNetworkError, "unsupported scheme 'cldap': this LDAP client has no connectionless transport")};
  }
  if (scheme != "ldap" && scheme != "ldaps" && scheme != "ldapi") {
    return {nullptr, MakeError(kNetworkError, format::Sprintf("Unknown scheme '%s'", scheme))};
  }
  LDAPURLDesc* parsed = nullptr;
  if (ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) {
    return {nullptr, MakeError(kNetworkError, format::Sprintf("invalid URL '%s'", url))};
  }
  const UrlPtr desc(parsed);
  const bool local = scheme == "ldapi";
  const bool tls = scheme == "ldaps";

  Error error;
  UniqueFd fd = openTransport(*desc, local, deadline, timeout, error, cancel);
  // A socket the cancel shut down may still have connected.
  if (cancelled(cancel)) return cancelledDial;
  if (!fd) return {nullptr, error};

  // Our own duplicate, for polling and shutting down: never reused while we hold it.
  UniqueFd own(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!own) return {nullptr, MakeError(kNetworkError, std::strerror(errno))};
  LDAP* raw = nullptr;
  if (const int rc = ldap_init_fd(fd.get(), local ? LDAP_PROTO_IPC : LDAP_PROTO_TCP, url.c_str(), &raw);
      rc != LDAP_SUCCESS) {
    return {nullptr, ClientError(nullptr, rc)};
  }
  fd.release();  // the handle's now: freeing the handle closes it
  HandlePtr handle(raw);
  LDAP* ld = handle.get();
  if (Error e = setOptions(ld, tls, secure); !e.ok()) return {nullptr, e};
  if (tls) {
    int rc;
    {
      const DialWatch watch(own.get(), deadline);
      const CancelWatch cancelWatch(cancel, own.get());
      rc = cancelWatch.ok() ? ldap_install_tls(ld) : LDAP_CONNECT_ERROR;
      if (watch.Expired()) return {nullptr, MakeError(kNetworkError, notOpened(timeout))};
    }
    // Before any second handshake that would name a refused certificate.
    if (cancelled(cancel)) return cancelledDial;
    if (rc != LDAP_SUCCESS) {
      ::shutdown(own.get(), SHUT_RDWR);  // before asking again: a server may take one connection at a time
      const std::string problem = secure ? certificateProblem(ld, *desc, deadline, timeout) : std::string();
      return {nullptr, MakeError(kNetworkError, "TLS handshake failed: " +
                                                    (problem.empty() ? ClientDetail(ld, rc)
                                                                     : "certificate refused: " + problem))};
    }
    // libldap's GnuTLS layer ignores the lowest version set above (a priority string would say
    // it, but libldap leaks the one it replaces on every new context), so the agreed version is
    // checked before anything is sent over it.
    const std::string version = textOption(ld, LDAP_OPT_X_TLS_VERSION);
    if (!recentTls(version)) {
      ::shutdown(own.get(), SHUT_RDWR);
      return {nullptr, MakeError(kNetworkError, format::Sprintf("TLS handshake failed: %s is older than TLS 1.2",
                                                                version.empty() ? "the version" : version))};
    }
  }

  // libldap reads each message's header and body with a system call apiece; a read-ahead
  // buffer under TLS takes many answers per call, which the reader on a busy connection needs.
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb &&
      ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr) != 0) {
    // Only when memory ran out. liblber may have linked the layer without its buffer, and then
    // every read through it, and freeing the handle too, would touch that missing buffer: the
    // handle is left unfreed and the dial fails.
    ::shutdown(own.get(), SHUT_RDWR);
    static_cast<void>(handle.release());
    return {nullptr, MakeError(kNetworkError, "ldap: no memory for the read-ahead buffer")};
  }
  return Open(std::move(handle), std::move(own), shared);
}

void SetResolverForTest(std::function<std::vector<std::string>(const std::string& host)> resolve) {
  std::lock_guard lock(resolverMutex);
  resolverForTest = std::move(resolve);
}

}  // namespace gw::ldapclient
