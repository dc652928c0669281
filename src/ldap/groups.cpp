// Group listing: every group and organisational unit below the base DN, optionally narrowed by
// the "filter" setting, in the directory's order. Holds no state and no lock of its own.
#include <string_view>

#include "common/logger/logger.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/ldap/detail.h"

namespace gw::ldap {
namespace {

constexpr std::string_view groupFilter = "(|(objectClass=group)(objectClass=organizationalUnit))";
const std::vector<std::string> groupAttributes = {"distinguishedName", "objectClass", "cn"};

}  // namespace

std::pair<std::optional<std::vector<message::Group>>, std::int64_t> GetGroups() {
  const std::string setting = config::Get().LDAP.Filter;
  std::string filter(groupFilter);
  // Joined as plain text: an administrator's filter, not outside input.
  // A setting in its own parentheses leaves a doubled pair around it, read as one.
  if (!setting.empty()) filter = detail::collapseDoubledParentheses("(&" + filter + "(" + setting + "))");

  const SearchResult r = Search(BaseDN(), ldapclient::kScopeSubtree, ldapclient::kDerefNever, filter, groupAttributes);
  if (!r.ok()) {
    logger::Error("LDAP", "search error %s", r.error);
    return {std::nullopt, StatusGroupsFailed};
  }
  if (r.entries.empty()) return {std::nullopt, StatusOk};
  std::vector<message::Group> groups;
  groups.reserve(r.entries.size());
  for (const Entry& e : r.entries) {
    groups.push_back({detail::firstValue(e, "distinguishedName").value_or(""), detail::firstValue(e, "cn").value_or(""),
                      detail::firstValue(e, "objectClass").value_or("")});
  }
  return {std::move(groups), StatusOk};
}

}  // namespace gw::ldap
