// Group-user expansion: the active accounts a distinguished name stands for, nested groups
// expanded depth first, one search per "member" value. No state survives a call; no lock.
#include "src/ldap/users.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/logger/logger.h"
#include "src/config/config.h"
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

// The record an entry stands for, its "member" values aside.
message::User readRecord(const Entry& e, const std::string& loginAttribute) {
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
      }
    }
  }
  // The override looks at the whole entry, so applying it once after the last attribute gives
  // the same login as applying it after each one.
  if (!loginAttribute.empty()) {
    const std::optional<std::string> login = detail::firstValue(e, loginAttribute);
    if (login && !login->empty()) user.Login = *login;
  }
  return user;
}

// One searched name being read: its answer and how far the walk has got in it.
struct Frame {
  std::string key;  // leaves the path when the frame is done
  std::vector<Entry> entries;
  std::size_t entry = 0;
  std::size_t attribute = 0;
  std::size_t value = 0;

  // The next "member" value of the current entry, or nullptr when its members are all met.
  const std::string* nextMember() {
    const std::vector<Attribute>& attributes = entries[entry].attributes;
    for (; attribute < attributes.size(); ++attribute, value = 0) {
      const Attribute& a = attributes[attribute];
      if (a.name == "member" && value < a.values.size()) return &a.values[value++];
    }
    return nullptr;
  }
  void nextEntry() {
    ++entry;
    attribute = value = 0;
  }
};

class Walk {
 public:
  Walk(const std::string& loginAttribute, const detail::SearchOne& search, const std::function<std::int64_t()>& now)
      : loginAttribute_(loginAttribute), search_(search), now_(now) {}

  detail::Expansion run(const std::string& groupDN) {
    detail::Expansion x;
    expanding_.insert(dnKey(groupDN));
    x.ok = enter(groupDN, dnKey(groupDN));
    // The explicit stack keeps the depth of the directory's nesting off the call stack.
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.entry == f.entries.size()) {
        expanding_.erase(f.key);
        stack_.pop_back();
        continue;
      }
      if (const std::string* member = f.nextMember()) {
        // A group reached again through its own members is not expanded again, so groups that
        // contain each other end.
        std::string key = dnKey(*member);
        if (expanding_.insert(key).second && !enter(*member, key)) expanding_.erase(key);
        continue;
      }
      // The entry's own record comes after everything its members brought.
      message::User user = readRecord(f.entries[f.entry], loginAttribute_);
      if (detail::isActive(user, now_)) {
        std::string login = user.Login;
        x.logins.insert_or_assign(std::move(login), std::move(user));
      }
      f.nextEntry();
    }
    return x;
  }

 private:
  // Searches `dn` and makes its answer the top frame; false when the search failed.
  bool enter(const std::string& dn, std::string key) {
    SearchResult r = search_(dn);
    if (!r.ok()) {
      logger::Error("LDAP", "search error %s", r.error);
      return false;
    }
    stack_.push_back(Frame{std::move(key), std::move(r.entries)});
    return true;
  }

  const std::string& loginAttribute_;
  const detail::SearchOne& search_;
  const std::function<std::int64_t()>& now_;
  std::vector<Frame> stack_;
  std::set<std::string> expanding_;
};

}  // namespace

detail::Expansion detail::getUsers(const std::string& groupDN, const std::string& loginAttribute,
                                   const SearchOne& search, const std::function<std::int64_t()>& now) {
  return Walk(loginAttribute, search, now).run(groupDN);
}

std::pair<std::optional<std::vector<message::User>>, std::int64_t> GetGroupUsers(const std::string& groupDN) {
  const detail::SearchOne search = [](const std::string& dn) {
    return Search(dn, kScopeSubtree, kDerefAlways, memberFilter, userAttributes);
  };
  detail::Expansion x = detail::getUsers(groupDN, config::Get().LDAP.LoginAttribute, search, nowSeconds);
  std::optional<std::vector<message::User>> out;
  if (!x.logins.empty()) {
    out.emplace();
    out->reserve(x.logins.size());
    for (auto& [login, user] : x.logins) out->push_back(std::move(user));
  }
  return {std::move(out), x.ok ? StatusOk : StatusFailed};
}

void SetClockForTest(std::function<std::int64_t()> clock) {
  std::lock_guard lock(_clockMutex);
  _clock = std::move(clock);
}

}  // namespace gw::ldap
