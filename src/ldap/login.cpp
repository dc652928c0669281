// Login check: finds the user by mail, userPrincipalName or sAMAccountName over the shared
// connection, then binds as that entry on a private connection closed on every way out.
#include "common/logger/logger.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/ldap/detail.h"

namespace gw::ldap {
namespace {

const std::vector<std::string> lookupAttributes = {"dn"};

std::string lookupFilter(const std::string& login) {
  const std::string v = detail::escapeFilterValue(login);
  return "(&(objectClass=user)(|(mail=" + v + ")(|(userPrincipalName=" + v + ")(sAMAccountName=" + v + "))))";
}

// Closes the private connection however the check ends.
struct CloseOnExit {
  ldapclient::Handle& connection;
  ~CloseOnExit() { connection->Close(); }
};

}  // namespace

std::int64_t Login(const std::string& login, const std::string& password) {
  const SearchResult r =
      Search(BaseDN(), ldapclient::kScopeSubtree, ldapclient::kDerefAlways, lookupFilter(login), lookupAttributes);
  if (!r.ok()) {
    logger::Error("LDAP", "search error %s", r.error);
    return StatusFailed;
  }
  if (r.entries.empty()) {
    logger::Error("LDAP", "user not found %s", login);
    return StatusFailed;
  }
  const std::string& dn = r.entries.front().dn;
  // The bind would go out as the name cut at the NUL, another entry's.
  if (const std::optional<std::string> refused = detail::refuseName(dn)) {
    logger::Error("LDAP", "search error %s", *refused);
    return StatusFailed;
  }

  ldapclient::DialResult d = detail::dial(false);
  if (!d.connection) {
    logger::Error("LDAP", "connect error %s", d.error.text);
    return StatusUnreachable;
  }
  CloseOnExit closer{d.connection};
  if (const ldapclient::Error e = d.connection->Bind(dn, password); !e.ok()) {
    logger::Error("LDAP", "login error %s", e.text);
    return StatusFailed;
  }
  logger::Info("LDAP", "login %s in '%s'", login, config::Get().LDAP.Url);
  return StatusOk;
}

}  // namespace gw::ldap
