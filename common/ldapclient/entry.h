// What a search sends and gets back, in and out of libldap's forms.
#pragma once

#include <ldap.h>

#include <string>

#include "common/ldapclient/ldapclient.h"

namespace gw::ldapclient::internal {

// An entry message's DN and attributes, in one pass over its encoding.
Entry ReadEntry(LDAP* ld, LDAPMessage* msg);

// A filter in parentheses twice, "((cn=x))", reads as the filter once: RFC 4515 never puts "("
// right after "(", so dropping the outer pair changes no valid filter, and libldap refuses it.
std::string CollapseDoubledParentheses(const std::string& filter);

}  // namespace gw::ldapclient::internal
