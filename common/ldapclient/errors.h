// The client's error values from libldap's codes, a server's final results and our own failures.
#pragma once

#include <ldap.h>

#include <string>
#include <string_view>

#include "common/ldapclient/ldapclient.h"

namespace gw::ldapclient::detail {

Error MakeError(int code, std::string_view detail);
// "ldap: connection closed": a request on a connection found closed before it was sent.
Error ClosedError();
// libldap's words for its own (negative) code, with the handle's diagnostic message.
std::string ClientDetail(LDAP* ld, int rc);
// libldap's own codes are the client's failures: network errors, but for a filter that does not
// compile.
Error ClientError(LDAP* ld, int rc);
// The error of a server's final result; no error for success.
Error ResultError(LDAP* ld, LDAPMessage* msg);

}  // namespace gw::ldapclient::detail
