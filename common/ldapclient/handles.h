// Owners of the libldap objects and descriptors the client holds: each is freed when its owner
// goes, on every way out.
#pragma once

#include <lber.h>
#include <ldap.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace gw::ldapclient::detail {

// A descriptor of our own.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
using LdapText = std::unique_ptr<char, MemFree>;

struct UrlFree {
  void operator()(LDAPURLDesc* d) const { ldap_free_urldesc(d); }
};
using UrlPtr = std::unique_ptr<LDAPURLDesc, UrlFree>;

// The decoder of one entry; the entry's message owns the buffer.
struct BerFree {
  void operator()(BerElement* b) const { ber_free(b, 0); }
};
using BerPtr = std::unique_ptr<BerElement, BerFree>;

// An attribute's value list as ldap_get_attribute_ber hands it out.
struct BervalsFree {
  void operator()(berval* v) const { ber_memfree(v); }
};
using BervalsPtr = std::unique_ptr<berval, BervalsFree>;

// Frees a handle without an unbind on the wire (see FreeHandle).
void FreeHandle(LDAP* ld);
struct HandleFree {
  void operator()(LDAP* ld) const { FreeHandle(ld); }
};
using HandlePtr = std::unique_ptr<LDAP, HandleFree>;

}  // namespace gw::ldapclient::detail
