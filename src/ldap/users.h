// The group-user expansion as a plain walk over a "search one name" function, so its order and
// tie-break can be checked without a directory. No state survives a call; no lock.
#pragma once

#include <cstddef>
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

// Searches of the expansion sent ahead of their turn on the one connection, taken at their turn.
class Lookahead {
 public:
  virtual ~Lookahead() = default;
  // Sends the search based at `dn`, which stays valid until it is taken; its number for Take.
  virtual std::size_t Send(const std::string& dn) = 0;
  // The outcome of search `n`, at its turn.
  virtual SearchResult Take(std::size_t n) = 0;
  // After each Take: sends again what a connection that ended took with it.
  virtual void Renew() {}
};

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
// The same walk with up to `window` searches out ahead of it: the members of the entry being read,
// in order, that no search has been made or sent for. They are taken in the walk's order, so
// every store, log line and failure comes as without them; a name not sent ahead is searched
// with `search` at its turn.
Expansion getUsers(const std::string& groupDN, const std::string& loginAttribute, const SearchOne& search,
                   Lookahead* ahead, std::size_t window, const std::function<std::int64_t()>& nowSeconds);

}  // namespace gw::ldap::detail
