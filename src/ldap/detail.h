// Pieces the directory queries share inside the package: the directory dial and the plain rules
// that decide what a record holds (no libldap in sight, so tests call them directly).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ldapclient/ldapclient.h"
#include "src/message/message.h"

namespace gw::ldap::detail {

// Opens a connection to LDAP Url with the TLS choice of LDAP Secure. `shared`: several tasks
// will use it at once; `cancel`, when given, can end the dial.
ldapclient::DialResult dial(bool shared, ldapclient::DialCancel* cancel = nullptr);

// The first value of the first attribute named exactly `name`; nothing when there is no such
// attribute or it has no value.
std::optional<std::string> firstValue(const ldapclient::Entry& entry, std::string_view name);

// Signed 64-bit base 10 with an optional sign, digits only; anything else reads as 0, a number
// beyond the range as the nearer bound.
std::int64_t readDecimal(std::string_view text);

// Directory expiry (100 ns intervals since 1601) to seconds since 1970, truncating toward zero,
// the subtraction wrapping around in two's complement.
std::int64_t expiryFromFileTime(std::int64_t intervals);

// Login set, not expired at `nowSeconds` (read only when Expires is positive), neither disabled
// (bit 2) nor locked out (bit 16).
template <class Now>
bool isActive(const message::User& user, Now&& nowSeconds) {
  constexpr std::int64_t accountDisabled = 2;
  constexpr std::int64_t accountLockedOut = 16;
  if (user.Login.empty()) return false;
  if (user.Expires > 0 && user.Expires < nowSeconds()) return false;
  return (user.StatusControl & (accountDisabled | accountLockedOut)) == 0;
}

// The failure's text for a distinguished name holding a NUL byte, or nothing for any other name.
// Such a name names nothing: libldap takes names as C strings and would use the part before it.
std::optional<std::string> refuseName(std::string_view dn);

// An assertion value for a search filter: NUL, "(", ")", "*" and "\" as "\" and two hex digits.
std::string escapeFilterValue(std::string_view value);

// A filter in parentheses twice, "((cn=x))", reads as the filter once: RFC 4515 never puts "("
// right after "(", so dropping the outer pair changes no valid filter, and libldap refuses it.
std::string collapseDoubledParentheses(const std::string& filter);

}  // namespace gw::ldap::detail
