// The decoding of a directory entry over arbitrary bytes: the bytes are the body of a search-result
// entry that a fake server answers a real libldap search with, over a socket pair; libldap reads
// the message as it would off the network and the entry is decoded as a search decodes it. The
// checks are the sanitizers' (no bad read, no leak of what the decoding owns) and the entry's own
// shape: every text it holds lies within the bytes it was read from.
#include <ldap.h>
#include <openldap.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/ldapclient/entry.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Check;

// A BER length: short form below 128, else four bytes.
std::string berLength(std::size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  std::string out("\x84", 1);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out;
}

// LDAPMessage { messageID 1, [APPLICATION 4] body }.
std::string searchEntry(std::string_view body) {
  const std::string op = "\x64" + berLength(body.size()) + std::string(body);
  const std::string inner = std::string("\x02\x01\x01", 3) + op;
  return "\x30" + berLength(inner.size()) + inner;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);  // libldap's unbind writes to a peer that is gone
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  LDAP* ld = nullptr;
  if (ldap_init_fd(fds[0], LDAP_PROTO_TCP, nullptr, &ld) != LDAP_SUCCESS) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  int id = 0;
  char* all[] = {nullptr};
  if (ldap_search_ext(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", all, 0, nullptr, nullptr, nullptr, 0, &id) ==
          LDAP_SUCCESS &&
      id == 1) {
    const std::string wire = searchEntry(body);
    std::size_t done = 0;
    while (done < wire.size()) {
      const ssize_t n = write(fds[1], wire.data() + done, wire.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
    LDAPMessage* msg = nullptr;
    timeval wait{1, 0};
    if (ldap_result(ld, id, LDAP_MSG_ONE, &wait, &msg) == LDAP_RES_SEARCH_ENTRY && msg) {
      const gw::ldapclient::Entry entry = gw::ldapclient::detail::ReadEntry(ld, msg, 0);
      std::size_t texts = entry.dn.size();
      for (const auto& a : entry.attributes) {
        texts += a.name.size();
        for (const auto& v : a.values) texts += v.size();
      }
      Check(texts <= size, "the entry holds more text than its encoding");
    }
    ldap_msgfree(msg);
  }
  ldap_unbind_ext(ld, nullptr, nullptr);
  close(fds[1]);
  return 0;
}
