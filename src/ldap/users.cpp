// Group-user expansion: the active accounts a distinguished name stands for, nested groups
// expanded depth first, each distinct name searched once. No state survives a call; no lock.
#include "src/ldap/users.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/logger/logger.h"
#include "src/config/config.h"
#include "src/ldap/detail.h"
#include "common/text/text.h"

namespace gw::ldap {
namespace {

const std::string memberFilter = "(&(|(objectClass=group)(objectClass=user))(!(objectClass=computer)))";
const std::vector<std::string> userAttributes = {"distinguishedName",  "name",          "member",
                                                 "sAMAccountName",     "mail",          "userPrincipalName",
                                                 "userAccountControl", "accountExpires"};
// Searches out ahead of the walk on the one connection.
constexpr std::size_t kWindow = 16;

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
  return text::AsciiLower(dn);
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

// What one searched name does, in the order of the exhaustive walk: a member to expand (an index
// into the names met) or an active record to store.
struct Step {
  bool store;
  std::size_t index;  // into `steps_` (a name met) or `records_`
};

// One searched name being read: its answer and how far the search pass has got in it.
struct Frame {
  std::size_t name;
  std::vector<Entry> entries;
  std::size_t entry = 0;
  std::size_t attribute = 0;
  std::size_t value = 0;
  std::size_t aheadAttribute = 0;  // how far the current entry's members were looked at to send ahead
  std::size_t aheadValue = 0;
  std::size_t aheadOut = 0;  // names this frame sent ahead that the walk has not met yet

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
    attribute = value = aheadAttribute = aheadValue = 0;
  }
};

// The expansion in two passes. The exhaustive walk follows every path that does not re-enter a
// name on it, and of two stores of one login the later stays. Read backwards, that walk is the
// same walk with every list of steps reversed, in which the earliest store of a login stays; and
// in a walk whose only aim is to see each step early, entering a name a second time brings
// nothing new (all it reaches off the current path was reached the first time). So the first
// pass searches every name once, depth first in member order, and keeps each name's steps; the
// second replays the steps backwards, entering each name once and keeping the first record per
// login. The result is the exhaustive walk's, in searches and time linear in the names met.
class Walk {
 public:
  Walk(const std::string& loginAttribute, const detail::SearchOne& search, detail::Lookahead* ahead,
       std::size_t window, const std::function<std::int64_t()>& now)
      : loginAttribute_(loginAttribute), search_(search), ahead_(window ? ahead : nullptr), window_(window), now_(now) {}

  detail::Expansion run(const std::string& groupDN) {
    detail::Expansion x;
    x.ok = meet(groupDN).second;
    if (x.ok) {
      searchAll();
      x.logins = settle();
    }
    return x;
  }

 private:
  // The index of `dn` among the names met, and whether it is new and its search succeeded; a new
  // name's answer becomes the top frame.
  std::pair<std::size_t, bool> meet(const std::string& dn) {
    std::string key = dnKey(dn);
    const auto sent = sent_.find(key);
    const auto [at, fresh] = byKey_.try_emplace(std::move(key), steps_.size());
    if (!fresh) return {at->second, false};
    steps_.emplace_back();
    SearchResult r;
    if (sent != sent_.end()) {
      const auto [n, sender] = sent->second;
      sent_.erase(sent);
      --stack_[sender].aheadOut;  // the sender stays on the stack until all its members are met
      r = ahead_->Take(n);
      ahead_->Renew();
    } else if (std::optional<std::string> refused = detail::refuseName(dn)) {
      r.error = std::move(*refused);
    } else {
      r = search_(dn);
    }
    if (!r.ok()) {
      logger::Error("LDAP", "search error %s", r.error);
      return {at->second, false};
    }
    stack_.push_back(Frame{at->second, std::move(r.entries)});
    return {at->second, true};
  }

  // First pass: every name reachable from the caller's, searched once, depth first. The explicit
  // stack keeps the depth of the directory's nesting off the call stack.
  void searchAll() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.entry == f.entries.size()) {
        stack_.pop_back();
        continue;
      }
      sendAhead(f);
      const std::size_t name = f.name;
      if (const std::string* member = f.nextMember()) {
        const std::size_t index = meet(*member).first;  // may push: `f` is not used again
        steps_[name].push_back({false, index});
        continue;
      }
      // The entry's own record comes after everything its members brought.
      message::User user = readRecord(f.entries[f.entry], loginAttribute_);
      if (detail::isActive(user, now_)) {
        steps_[name].push_back({true, records_.size()});
        records_.push_back(std::move(user));
      }
      f.nextEntry();
    }
  }

  // Sends the searches of the current entry's members that none was made or sent for, in member
  // order, up to `window_` out for this entry (what entries further up sent was mostly answered
  // while the walk went down) and `window_` squared out in all. The walk meets every one of them
  // before it leaves the entry, so none is a search it would not make, and none is made twice.
  void sendAhead(Frame& f) {
    if (!ahead_) return;
    const std::size_t sender = stack_.size() - 1;  // `f` is the top frame
    auto room = [&] { return f.aheadOut < window_ && sent_.size() < window_ * window_; };
    const std::vector<Attribute>& attributes = f.entries[f.entry].attributes;
    for (; room() && f.aheadAttribute < attributes.size(); ++f.aheadAttribute, f.aheadValue = 0) {
      const Attribute& a = attributes[f.aheadAttribute];
      if (a.name != "member") continue;
      for (; room() && f.aheadValue < a.values.size(); ++f.aheadValue) {
        const std::string& dn = a.values[f.aheadValue];
        if (detail::refuseName(dn)) continue;  // never searched
        std::string key = dnKey(dn);
        if (byKey_.contains(key) || sent_.contains(key)) continue;
        sent_.emplace(std::move(key), std::pair{ahead_->Send(dn), sender});
        ++f.aheadOut;
      }
      if (f.aheadValue < a.values.size()) return;  // the window is full
    }
  }

  // Second pass: the steps backwards from the caller's name, each name entered once, the first
  // record per login kept.
  std::map<std::string, message::User> settle() {
    std::map<std::string, message::User> logins;
    std::vector<bool> entered(steps_.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, steps_[0].size()}};  // name, steps left
    entered[0] = true;
    while (!stack.empty()) {
      auto& [name, left] = stack.back();
      if (left == 0) {
        stack.pop_back();
        continue;
      }
      const Step step = steps_[name][--left];
      if (step.store) {
        message::User& user = records_[step.index];
        std::string login = user.Login;
        logins.try_emplace(std::move(login), std::move(user));
      } else if (!entered[step.index]) {
        entered[step.index] = true;
        stack.emplace_back(step.index, steps_[step.index].size());
      }
    }
    return logins;
  }

  const std::string& loginAttribute_;
  const detail::SearchOne& search_;
  detail::Lookahead* const ahead_;  // null: nothing is sent ahead
  const std::size_t window_;
  const std::function<std::int64_t()>& now_;
  // Names sent ahead and not yet met, by dnKey: the search's number and the frame that sent it.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> sent_;
  std::unordered_map<std::string, std::size_t> byKey_;  // names met, by dnKey
  std::vector<std::vector<Step>> steps_;                // by name met
  std::vector<message::User> records_;
  std::vector<Frame> stack_;
};

// The walk's searches sent ahead on the held connection.
class KeeperLookahead : public detail::Lookahead {
 public:
  std::size_t Send(const std::string& dn) override {
    SearchAhead a = SearchAsync(dn, ldapclient::kScopeSubtree, ldapclient::kDerefAlways, memberFilter, userAttributes);
    if (free_.empty()) {
      slots_.push_back(std::move(a));
      return slots_.size() - 1;
    }
    const std::size_t n = free_.back();
    free_.pop_back();
    slots_[n] = std::move(a);
    return n;
  }
  SearchResult Take(std::size_t n) override {
    SearchResult r = slots_[n]->Take();
    slots_[n].reset();
    free_.push_back(n);
    return r;
  }
  void Renew() override {
    for (std::optional<SearchAhead>& s : slots_) {
      if (s) s->Renew();
    }
  }

 private:
  std::vector<std::optional<SearchAhead>> slots_;
  std::vector<std::size_t> free_;
};

}  // namespace

detail::Expansion detail::getUsers(const std::string& groupDN, const std::string& loginAttribute,
                                   const SearchOne& search, const std::function<std::int64_t()>& now) {
  return Walk(loginAttribute, search, nullptr, 0, now).run(groupDN);
}

detail::Expansion detail::getUsers(const std::string& groupDN, const std::string& loginAttribute,
                                   const SearchOne& search, Lookahead* ahead, std::size_t window,
                                   const std::function<std::int64_t()>& now) {
  return Walk(loginAttribute, search, ahead, window, now).run(groupDN);
}

std::pair<std::optional<std::vector<message::User>>, std::int64_t> GetGroupUsers(const std::string& groupDN) {
  const detail::SearchOne search = [](const std::string& dn) {
    return Search(dn, ldapclient::kScopeSubtree, ldapclient::kDerefAlways, memberFilter, userAttributes);
  };
  KeeperLookahead ahead;
  detail::Expansion x =
      detail::getUsers(groupDN, config::Get().LDAP.LoginAttribute, search, &ahead, kWindow, nowSeconds);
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
