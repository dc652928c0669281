// Group-user expansion: the active accounts a distinguished name stands for, nested groups
// expanded depth first, one search per "member" value. No state survives a call; no lock.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/logger/logger.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/ldap/detail.h"

namespace gw::ldap {
namespace {

constexpr const char* memberFilter = "(&(|(objectClass=group)(objectClass=user))(!(objectClass=computer)))";
const std::vector<std::string> userAttributes = {"distinguishedName",  "name",          "member",
                                                 "sAMAccountName",     "mail",          "userPrincipalName",
                                                 "userAccountControl", "accountExpires"};
constexpr int kScopeSubtree = 2;
constexpr int kDerefAlways = 3;

std::mutex _clockMutex;
std::function<std::int64_t()> _clock;

std::int64_t nowSeconds() {
  {
    std::lock_guard lock(_clockMutex);
    if (_clock) return _clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Distinguished names compare without regard to letter case.
std::string dnKey(std::string_view dn) {
  std::string key(dn);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

struct Expansion {
  std::string loginAttribute;
  std::map<std::string, message::User> logins;
  // The names being expanded on the current path: a group reached again through its own members
  // is not expanded again, so groups that contain each other end.
  std::set<std::string> expanding;
};

int getUsers(const std::string& groupDN, Expansion& x) {
  const SearchResult r = Search(groupDN, kScopeSubtree, kDerefAlways, memberFilter, userAttributes);
  if (!r.ok()) {
    logger::Error("LDAP", "search error %s", r.error);
    return 1;
  }
  for (const Entry& e : r.entries) {
    message::User user;
    for (const Attribute& a : e.attributes) {
      const std::string& name = a.name;
      for (const std::string& v : a.values) {
        if (name == "distinguishedName") {
          user.DN = v;
        } else if (name == "name") {
          user.Name = v;
        } else if (name == "userPrincipalName") {
          user.Login = v;
        } else if (name == "sAMAccountName") {
          user.SamLogin = v;
        } else if (name == "mail") {
          user.Email = v;
        } else if (name == "accountExpires") {
          user.Expires = detail::expiryFromFileTime(detail::readDecimal(v));
        } else if (name == "userAccountControl") {
          user.StatusControl = detail::readDecimal(v);
        } else if (name == "member") {
          if (x.expanding.insert(dnKey(v)).second) {
            getUsers(v, x);
            x.expanding.erase(dnKey(v));
          }
        }
      }
    }
    // The override looks at the whole entry, so applying it once after the last attribute gives
    // the same login as applying it after each one.
    if (!x.loginAttribute.empty()) {
      const std::optional<std::string> login = detail::firstValue(e, x.loginAttribute);
      if (login && !login->empty()) user.Login = *login;
    }
    if (detail::isActive(user, nowSeconds)) {
      std::string login = user.Login;
      x.logins.insert_or_assign(std::move(login), std::move(user));
    }
  }
  return 0;
}

}  // namespace

std::pair<std::optional<std::vector<message::User>>, std::int64_t> GetGroupUsers(const std::string& groupDN) {
  Expansion x;
  x.loginAttribute = config::Get().LDAP.LoginAttribute;
  x.expanding.insert(dnKey(groupDN));
  const int res = getUsers(groupDN, x);
  std::optional<std::vector<message::User>> out;
  if (!x.logins.empty()) {
    out.emplace();
    out->reserve(x.logins.size());
    for (auto& [login, user] : x.logins) out->push_back(std::move(user));
  }
  return {std::move(out), res == 0 ? StatusOk : StatusFailed};
}

void SetClockForTest(std::function<std::int64_t()> clock) {
  std::lock_guard lock(_clockMutex);
  _clock = std::move(clock);
}

}  // namespace gw::ldap
