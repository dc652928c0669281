/*
 * Builds the client's Error values: a numeric code with text of the form "LDAP Result Code <code>
 * <description>: <detail>". Failures reported by libldap itself become network errors carrying
 * libldap's words and the handle's diagnostic message, except a filter that does not compile. A
 * server's final result keeps the server's own code and diagnostic, and success yields an empty
 * Error.
 */
#include "common/ldapclient/errors.h"

#include "common/format/format.h"
#include "common/ldapclient/handles.h"

namespace gw::ldapclient {
namespace detail {

Error MakeError(int code, std::string_view detail) { return Error{code, ErrorText(code, detail)}; }

Error ClosedError() { return MakeError(kNetworkError, "ldap: connection closed"); }

std::string ClientDetail(LDAP* ld, int rc) {
  std::string detail = ldap_err2string(rc);
  char* diag = nullptr;
  // A diagnostic is only appended when the option read succeeds and returns non-null text.
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    // Owned at once so libldap's copy is freed, even when it is empty and nothing is appended.
    const LdapText owned(diag);
    // The diagnostic goes in parentheses unless it already starts with one: "x" becomes " (x)",
    // "(x)" becomes " (x)".
    if (*diag) detail += format::Sprintf(*diag == '(' ? " %s" : " (%s)", diag);
  }
  return detail;
}

Error ClientError(LDAP* ld, int rc) {
  // Only the filter error gets its own code and a fixed text; the handle's diagnostic is not read
  // for it.
  if (rc == LDAP_FILTER_ERROR) return MakeError(kFilterCompileError, "ldap: error parsing filter");
  return MakeError(kNetworkError, ClientDetail(ld, rc));
}

Error ResultError(LDAP* ld, LDAPMessage* msg) {
  int code = 0;
  char* diag = nullptr;
  const int rc = ldap_parse_result(ld, msg, &code, nullptr, &diag, nullptr, nullptr, 0);
  // Owning the diagnostic before rc is checked frees it on every return, the parse failure
  // included.
  const LdapText diagText(diag);
  // A result that cannot be parsed counts as the client's network error, not as a server result.
  if (rc != LDAP_SUCCESS) return MakeError(kNetworkError, ldap_err2string(rc));
  if (code == LDAP_SUCCESS) return Error{};
  return MakeError(code, diag ? diag : "");
}

}  // namespace detail

// Codes without a case, such as 9 or 15, fall to "Unknown Result Code"; the client's own codes
// share this table.
std::string_view Description(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Operations Error";
    case 2: return "Protocol Error";
    case 3: return "Time Limit Exceeded";
    case 4: return "Size Limit Exceeded";
    case 5: return "Compare False";
    case 6: return "Compare True";
    case 7: return "Auth Method Not Supported";
    case 8: return "Strong Auth Required";
    case 10: return "Referral";
    case 11: return "Admin Limit Exceeded";
    case 12: return "Unavailable Critical Extension";
    case 13: return "Confidentiality Required";
    case 14: return "SASL Bind In Progress";
    case 16: return "No Such Attribute";
    case 17: return "Undefined Attribute Type";
    case 18: return "Inappropriate Matching";
    case 19: return "Constraint Violation";
    case 20: return "Attribute Or Value Exists";
    case 21: return "Invalid Attribute Syntax";
    case 32: return "No Such Object";
    case 33: return "Alias Problem";
    case 34: return "Invalid DN Syntax";
    case 36: return "Alias Dereferencing Problem";
    case 48: return "Inappropriate Authentication";
    case 49: return "Invalid Credentials";
    case 50: return "Insufficient Access Rights";
    case 51: return "Busy";
    case 52: return "Unavailable";
    case 53: return "Unwilling To Perform";
    case 54: return "Loop Detect";
    case 64: return "Naming Violation";
    case 65: return "Object Class Violation";
    case 66: return "Not Allowed On Non Leaf";
    case 67: return "Not Allowed On RDN";
    case 68: return "Entry Already Exists";
    case 69: return "Object Class Mods Prohibited";
    case 71: return "Affects Multiple DSAs";
    case 80: return "Other";
    case kNetworkError: return "Network Error";
    case kFilterCompileError: return "Filter Compile Error";
    case kEmptyPassword: return "Empty password not allowed by the client";
    default: return "Unknown Result Code";
  }
}

std::string ErrorText(int code, std::string_view detail) {
  // For example, code 49 with detail "x" gives a text naming 49, "Invalid Credentials" and then x.
  return format::Sprintf("LDAP Result Code %d %q: %s", code, Description(code), detail);
}

}  // namespace gw::ldapclient
