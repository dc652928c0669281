// What a search sends and gets back, in and out of libldap's forms.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <string>

#include "common/ldapclient/ldapclient.h"

namespace gw::ldapclient::detail {

// An entry message's DN and attributes, in one pass over its encoding; `attributes` is how many
// were asked for (0: all), room for that many is made at once.
Entry ReadEntry(LDAP* ld, LDAPMessage* msg, std::size_t attributes);

// A filter in parentheses twice, "((cn=x))", reads as the filter once: RFC 4515 never puts "("
// right after "(", so dropping the outer pair changes no valid filter, and libldap refuses it.
std::string CollapseDoubledParentheses(const std::string& filter);

}  // namespace gw::ldapclient::detail
