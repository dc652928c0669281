// The group-user expansion as a plain walk over a "search one name" function, so its order and
// tie-break can be checked without a directory. No state survives a call; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "src/ldap/api.h"
#include "src/message/message.h"

namespace gw::ldap::detail {

// One search of the expansion, based at `dn` (the caller's name or one "member" value): the
// entries in the directory's order, or the failure's text.
using SearchOne = std::function<SearchResult(const std::string& dn)>;

struct Expansion {
  std::map<std::string, message::User> logins;  // the active records by login
  bool ok = false;                              // the search at the caller's name succeeded
};

// Expands `groupDN` depth first, members in the directory's order, a name on the current path not
// entered again; of two records with one login the one stored later stays. Each distinct name
// (letter case aside) is searched once, in the order the walk first meets it; a failed search
// logs "search error %s" and contributes nothing. `nowSeconds` is read only for records with a
// positive expiry.
Expansion getUsers(const std::string& groupDN, const std::string& loginAttribute, const SearchOne& search,
                   const std::function<std::int64_t()>& nowSeconds);

}  // namespace gw::ldap::detail
