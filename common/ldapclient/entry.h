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

}  // namespace gw::ldapclient::detail
