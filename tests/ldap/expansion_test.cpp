// The group-user expansion walk over an in-memory directory: its order and tie-break against the
// exhaustive recursive walk, and depths no call stack would hold.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <random>
#include <thread>
#include <tuple>

#include "src/ldap/detail.h"
#include "src/ldap/users.h"
#include "tests/fixtures/relay.h"
#include "tests/ldap/directory_env.h"

namespace gw::ldap {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Answers searches from a table of names (any letter case); a name not in it fails. Counts the
// searches it answers.
struct FakeDirectory {
  std::map<std::string, std::vector<Entry>> answers;  // by lower-case name
  std::vector<std::string> searched;

  void add(const std::string& dn, std::vector<Entry> entries) { answers[lower(dn)] = std::move(entries); }
  static std::string failure(const std::string& dn) { return "LDAP Result Code 32 \"No Such Object\": " + dn; }
  detail::SearchOne searcher() {
    return [this](const std::string& dn) {
      searched.push_back(dn);
      SearchResult r;
      const auto it = answers.find(lower(dn));
      if (it == answers.end()) {
        r.error = failure(dn);
      } else {
        r.entries = it->second;
      }
      return r;
    };
  }
};

std::int64_t noClock() { return 0; }

// The exhaustive walk as it was first written: recursive, every member value searched again on
// every path, a name on the current path not entered again.
struct Reference {
  explicit Reference(const detail::SearchOne& s) : search(s) {}
  const detail::SearchOne& search;
  std::map<std::string, std::string> dnByLogin;
  std::set<std::string> path;

  bool walk(const std::string& dn) {
    const SearchResult r = search(dn);
    if (!r.ok()) return false;
    for (const Entry& e : r.entries) {
      message::User user;
      for (const Attribute& a : e.attributes) {
        for (const std::string& v : a.values) {
          if (a.name == "distinguishedName") user.DN = v;
          if (a.name == "userPrincipalName") user.Login = v;
          if (a.name == "userAccountControl") user.StatusControl = detail::readDecimal(v);
          if (a.name == "member" && path.insert(lower(v)).second) {
            walk(v);
            path.erase(lower(v));
          }
        }
      }
      if (detail::isActive(user, noClock)) dnByLogin[user.Login] = user.DN;
    }
    return true;
  }
};

std::map<std::string, std::string> dnByLogin(const detail::Expansion& x) {
  std::map<std::string, std::string> out;
  for (const auto& [login, user] : x.logins) out[login] = user.DN;
  return out;
}

// A small directory drawn from `seed`: a few groups naming each other (themselves included, in
// any letter case), a name that does not exist, a few logins shared between entries, disabled
// accounts, member values split over two attributes, answers with a second entry below the base.
FakeDirectory generated(std::uint32_t seed, std::string& root) {
  std::mt19937 random(seed);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::uint32_t groups = 1 + below(6);
  auto name = [&](std::uint32_t i) { return "CN=N" + std::to_string(i) + ",OU=Gen"; };
  FakeDirectory d;
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::vector<Entry> entries;
    const std::uint32_t count = below(4) == 0 ? 2 : 1;
    for (std::uint32_t k = 0; k < count; ++k) {
      Entry e;
      e.dn = k == 0 ? name(g) : "CN=E" + std::to_string(g) + "," + name(g);
      std::vector<Attribute> attributes;
      attributes.push_back({"distinguishedName", {e.dn}});
      if (below(4) != 0) attributes.push_back({"userPrincipalName", {std::string(1, static_cast<char>('a' + below(3)))}});
      attributes.push_back({"userAccountControl", {below(5) == 0 ? "514" : "512"}});
      Attribute members{"member", {}};
      for (std::uint32_t m = below(5); m > 0; --m) {
        std::string v = below(10) == 0 ? "CN=Gone,OU=Gen" : name(below(groups));
        if (below(3) == 0) v = lower(v);
        members.values.push_back(v);
      }
      if (members.values.size() > 2 && below(2) == 0) {
        Attribute rest{"member", {members.values.begin() + 2, members.values.end()}};
        members.values.resize(2);
        attributes.insert(attributes.begin() + below(static_cast<std::uint32_t>(attributes.size()) + 1), rest);
      }
      attributes.insert(attributes.begin() + below(static_cast<std::uint32_t>(attributes.size()) + 1), members);
      e.attributes = std::move(attributes);
      entries.push_back(std::move(e));
    }
    d.add(name(g), std::move(entries));
  }
  root = below(12) == 0 ? "CN=Gone,OU=Gen" : name(below(groups));
  return d;
}

class ExpansionWalk : public DirectoryTest {};

TEST_F(ExpansionWalk, SameRecordsAsTheExhaustiveWalk) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    std::string root;
    FakeDirectory reference = generated(seed, root);
    FakeDirectory directory = reference;
    const detail::SearchOne referenceSearch = reference.searcher();
    Reference old(referenceSearch);
    old.path.insert(lower(root));
    const bool referenceOk = old.walk(root);

    const detail::Expansion x = detail::getUsers(root, "", directory.searcher(), noClock);
    ASSERT_EQ(x.ok, referenceOk) << "seed " << seed;
    ASSERT_EQ(dnByLogin(x), old.dnByLogin) << "seed " << seed;
    // The same searches, each name once, in the order the exhaustive walk first made them.
    std::vector<std::string> once;
    std::vector<LogLine> lines;
    std::set<std::string> seen;
    for (const std::string& dn : reference.searched) {
      if (!seen.insert(lower(dn)).second) continue;
      once.push_back(dn);
      if (!reference.answers.contains(lower(dn))) lines.push_back(error("search error " + FakeDirectory::failure(dn)));
    }
    ASSERT_EQ(directory.searched, once) << "seed " << seed;
    ASSERT_EQ(newLines(), lines) << "seed " << seed;
  }
}

// The override takes the first value of the first attribute named exactly as the setting, and
// only when that value is not empty; otherwise the userPrincipalName stays.
TEST_F(ExpansionWalk, LoginAttributeOverridesOnlyWithAFirstValue) {
  const std::string group = "CN=G,DC=unit,DC=test", user = "CN=U,DC=unit,DC=test";
  struct Case {
    const char* name;
    std::string setting;
    std::vector<Attribute> extra;  // after the user's usual attributes
    std::string login;
  } cases[] = {
      {"first value", "employeeID", {{"employeeID", {"e-1", "e-2"}}}, "e-1"},
      {"first attribute of that name", "employeeID", {{"employeeID", {"e-1"}}, {"employeeID", {"e-2"}}}, "e-1"},
      {"empty first value", "employeeID", {{"employeeID", {"", "e-2"}}}, "u@unit.test"},
      {"empty first attribute", "employeeID", {{"employeeID", {""}}, {"employeeID", {"e-2"}}}, "u@unit.test"},
      {"other letter case", "employeeid", {{"employeeID", {"e-1"}}}, "u@unit.test"},
      {"absent", "employeeID", {}, "u@unit.test"},
      {"no setting", "", {{"employeeID", {"e-1"}}}, "u@unit.test"},
  };
  for (const Case& c : cases) {
    FakeDirectory directory;
    directory.add(group, {{group, {{"distinguishedName", {group}}, {"member", {user}}}}});
    std::vector<Attribute> attributes = {{"distinguishedName", {user}},
                                         {"userPrincipalName", {"u@unit.test"}},
                                         {"userAccountControl", {"512"}}};
    attributes.insert(attributes.end(), c.extra.begin(), c.extra.end());
    directory.add(user, {{user, attributes}});
    const detail::Expansion x = detail::getUsers(group, c.setting, directory.searcher(), noClock);
    EXPECT_TRUE(x.ok) << c.name;
    EXPECT_EQ(dnByLogin(x), (std::map<std::string, std::string>{{c.login, user}})) << c.name;
  }
}

// Sends ahead into the fake directory; takes are searches made at their turn, so the fake's list
// of searches is the order the walk takes them in.
struct FakeLookahead : detail::Lookahead {
  explicit FakeLookahead(FakeDirectory& d) : search(d.searcher()) {}
  detail::SearchOne search;
  std::vector<std::string> sent;
  std::map<std::size_t, std::string> out;  // sent, not yet taken
  std::size_t most = 0;
  std::size_t Send(const std::string& dn) override {
    sent.push_back(dn);
    out[sent.size() - 1] = dn;
    most = std::max(most, out.size());
    return sent.size() - 1;
  }
  SearchResult Take(std::size_t n) override {
    const std::string dn = out.at(n);
    out.erase(n);
    return search(dn);
  }
};

// Fewer directories under the sanitizers, where each costs some hundred times more (the log read
// after every walk grows with the seeds).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kAheadSeeds = 200;
#else
constexpr std::uint32_t kAheadSeeds = 1500;
#endif

TEST_F(ExpansionWalk, SendingAheadChangesNothingTheWalkDoes) {
  for (const std::size_t window : {1, 3, 16}) {
    for (std::uint32_t seed = 1; seed <= kAheadSeeds; ++seed) {
      std::string root;
      FakeDirectory alone = generated(seed, root);
      FakeDirectory ahead = alone;
      const detail::Expansion x = detail::getUsers(root, "", alone.searcher(), noClock);
      const std::vector<LogLine> lines = newLines();
      FakeLookahead sender(ahead);
      const detail::Expansion y = detail::getUsers(root, "", ahead.searcher(), &sender, window, noClock);
      ASSERT_EQ(y.ok, x.ok) << "seed " << seed;
      ASSERT_EQ(dnByLogin(y), dnByLogin(x)) << "seed " << seed;
      // Taken in the walk's order, with the same failures logged in their places. A name sent
      // ahead goes in the spelling of the entry being read, which may differ in letter case from
      // the one the walk meets first: the same name to the directory.
      auto lowered = [](std::vector<std::string> v) {
        for (auto& dn : v) dn = lower(dn);
        return v;
      };
      auto loweredLines = [](std::vector<LogLine> v) {
        for (auto& l : v) l.message = lower(l.message);
        return v;
      };
      ASSERT_EQ(lowered(ahead.searched), lowered(alone.searched)) << "seed " << seed;
      ASSERT_EQ(loweredLines(newLines()), loweredLines(lines)) << "seed " << seed;
      // Each sent once, only names the walk searches, all taken, never more out than the window
      // for each entry on the path allows in all.
      std::set<std::string> sent;
      for (const std::string& dn : sender.sent) ASSERT_TRUE(sent.insert(lower(dn)).second) << "seed " << seed;
      std::set<std::string> searched;
      for (const std::string& dn : alone.searched) searched.insert(lower(dn));
      for (const std::string& dn : sent) ASSERT_TRUE(searched.contains(dn)) << "seed " << seed << " " << dn;
      ASSERT_TRUE(sender.out.empty()) << "seed " << seed;
      ASSERT_LE(sender.most, window * window) << "seed " << seed;
    }
  }
}

TEST_F(ExpansionWalk, MemberNameHoldingNulIsAFailedSearch) {
  FakeDirectory d;
  const std::string cut = "CN=U1,OU=Gen";
  const std::string withNul = cut + std::string("\0x", 2);
  d.add(withNul, {{withNul, {{"userPrincipalName", {"nul"}}}}});
  d.add(cut, {{cut, {{"distinguishedName", {cut}}, {"userPrincipalName", {"u1"}}}}});
  d.add("CN=G,OU=Gen", {{"CN=G,OU=Gen", {{"member", {withNul, cut}}}}});
  const detail::Expansion x = detail::getUsers("CN=G,OU=Gen", "", d.searcher(), noClock);
  EXPECT_TRUE(x.ok);
  EXPECT_EQ(dnByLogin(x), (std::map<std::string, std::string>{{"u1", cut}}));
  EXPECT_EQ(d.searched, (std::vector<std::string>{"CN=G,OU=Gen", cut}));
  EXPECT_EQ(newLines(),
            (std::vector<LogLine>{error("search error LDAP Result Code 34 \"Invalid DN Syntax\": ldap: NUL byte in DN")}));
}

TEST_F(ExpansionWalk, ChainDeeperThanAnyCallStack) {
  constexpr int kLevels = 200000;
  FakeDirectory d;
  auto name = [](int i) { return "CN=D" + std::to_string(i) + ",OU=Deep"; };
  for (int i = 0; i < kLevels; ++i) {
    Entry e{name(i), {{"distinguishedName", {name(i)}}}};
    if (i + 1 < kLevels) e.attributes.push_back({"member", {name(i + 1)}});
    if (i % 1000 == 999) e.attributes.push_back({"userPrincipalName", {"deep-" + std::to_string(i)}});
    d.add(name(i), {e});
  }
  const detail::Expansion x = detail::getUsers(name(0), "", d.searcher(), noClock);
  EXPECT_TRUE(x.ok);
  EXPECT_EQ(d.searched.size(), static_cast<size_t>(kLevels));
  ASSERT_EQ(x.logins.size(), static_cast<size_t>(kLevels / 1000));
  EXPECT_EQ(x.logins.at("deep-199999").DN, name(199999));
}

// Extra directory data under OU=Nesting for the suite below.
const std::string kNesting = ",OU=Nesting,DC=unit,DC=test";
constexpr int kChainLevels = 20000;

std::string groupLdif(const std::string& cn, const std::vector<std::string>& members) {
  std::string out = "dn: CN=" + cn + kNesting + "\nobjectClass: top\nobjectClass: group\ncn: " + cn +
                    "\ndistinguishedName: CN=" + cn + kNesting + "\nname: " + cn + "\n";
  for (const auto& m : members) out += "member: CN=" + m + kNesting + "\n";
  return out + "\n";
}
std::string userLdif(const std::string& cn, const std::string& login) {
  return "dn: CN=" + cn + kNesting + "\nobjectClass: top\nobjectClass: user\ncn: " + cn +
         "\ndistinguishedName: CN=" + cn + kNesting + "\nname: " + cn + "\nuserPrincipalName: " + login +
         "\nuserAccountControl: 512\n\n";
}

std::string meshGroup(int n, int i) { return "Mesh" + std::to_string(n) + "-" + std::to_string(i); }
std::string meshUser(int n, int i) { return "Mesh" + std::to_string(n) + " User " + std::to_string(i); }

std::string nestingLdif() {
  std::string ldif =
      "dn: OU=Nesting,DC=unit,DC=test\nobjectClass: top\nobjectClass: organizationalUnit\nou: Nesting\n\n";
  for (int i = 0; i < kChainLevels; ++i) {
    std::vector<std::string> next{i + 1 < kChainLevels ? "Chain" + std::to_string(i + 1) : "Chain End"};
    ldif += groupLdif("Chain" + std::to_string(i), next);
  }
  ldif += userLdif("Chain End", "chain-end@unit.test");
  ldif += groupLdif("Diamond Top", {"Diamond Left", "Diamond Right"}) + groupLdif("Diamond Left", {"Diamond Bottom"}) +
          groupLdif("Diamond Right", {"Diamond Bottom"}) + groupLdif("Diamond Bottom", {"Dana Diamond"}) +
          userLdif("Dana Diamond", "dana@unit.test");
  // Two entries with one login, reached in either order, directly, again through a group met
  // twice, and through two groups holding each other.
  ldif += userLdif("Twin A", "twin@unit.test") + userLdif("Twin B", "twin@unit.test") +
          groupLdif("Twins AB", {"Twin A", "Twin B"}) + groupLdif("Twins BA", {"Twin B", "Twin A"}) +
          groupLdif("Twins Again", {"Twins AB", "Twins BA", "Twins AB"}) +
          groupLdif("Twins Again Reversed", {"Twins BA", "Twins AB", "Twins BA"}) +
          groupLdif("Cut Root", {"Cut X", "Cut Y"}) + groupLdif("Cut X", {"Cut Y", "Twin A"}) +
          groupLdif("Cut Y", {"Twin B", "Cut X"});
  // A member that names nothing between two that are there.
  ldif += groupLdif("Gap", {"Twin A", "Gap Missing", "Dana Diamond"});
  // Groups that are all members of each other, each with a user of its own.
  for (const int n : {10, 30}) {
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> members;
      for (int k = 1; k < n; ++k) members.push_back(meshGroup(n, (i + k) % n));
      members.push_back(meshUser(n, i));
      ldif += groupLdif(meshGroup(n, i), members) +
              userLdif(meshUser(n, i), "mesh" + std::to_string(n) + "-" + std::to_string(i) + "@unit.test");
    }
  }
  return ldif;
}

testing::SlapdOptions withNesting() {
  testing::SlapdOptions o;
  o.extraLdif = nestingLdif();
  o.accessLog = true;
  return o;
}

class Nesting : public DirectorySuite<withNesting> {
 protected:
  static std::map<std::string, std::string> dnByLogin(const std::optional<std::vector<message::User>>& users) {
    std::map<std::string, std::string> out;
    if (users) {
      for (const auto& u : *users) out[u.Login] = u.DN;
    }
    return out;
  }
};

TEST_F(Nesting, EachNameSearchedOnceSameRecordsAsEveryPath) {
  SetClockForTest([] { return std::int64_t{1735689600}; });
  auto in = [](const std::vector<std::string>& cns, const std::string& under) {
    std::vector<std::string> out;
    for (const auto& cn : cns) out.push_back("CN=" + cn + under);
    return out;
  };
  const std::string ex = ",OU=Example,DC=unit,DC=test";
  struct Case {
    std::string dn;
    std::map<std::string, std::string> dnByLogin;
    std::vector<std::string> bases;  // in the walk's order
  };
  std::vector<Case> cases = {
      // P, a member of G and of H, is searched once; the records stay P, T and U.
      {"CN=G" + ex,
       {{"login-p", "CN=P" + ex}, {"login-t", "CN=T" + ex}, {"login-u", "CN=U" + ex}},
       in({"G", "P", "H", "R", "S", "U", "Q", "T", "W"}, ex)},
      {"CN=Diamond Top" + kNesting,
       {{"dana@unit.test", "CN=Dana Diamond" + kNesting}},
       in({"Diamond Top", "Diamond Left", "Diamond Bottom", "Dana Diamond", "Diamond Right"}, kNesting)},
      // Of two entries with one login, the one stored last stays.
      {"CN=Twins AB" + kNesting, {{"twin@unit.test", "CN=Twin B" + kNesting}}, in({"Twins AB", "Twin A", "Twin B"}, kNesting)},
      {"CN=Twins BA" + kNesting, {{"twin@unit.test", "CN=Twin A" + kNesting}}, in({"Twins BA", "Twin B", "Twin A"}, kNesting)},
      {"CN=Twins Again" + kNesting,
       {{"twin@unit.test", "CN=Twin B" + kNesting}},
       in({"Twins Again", "Twins AB", "Twin A", "Twin B", "Twins BA"}, kNesting)},
      {"CN=Twins Again Reversed" + kNesting,
       {{"twin@unit.test", "CN=Twin A" + kNesting}},
       in({"Twins Again Reversed", "Twins BA", "Twin B", "Twin A", "Twins AB"}, kNesting)},
      // Every path stores B then A, A, B, A: Y met inside X (X on the path) stores only B, met
      // again from the root it stores B and then, through X, A.
      {"CN=Cut Root" + kNesting,
       {{"twin@unit.test", "CN=Twin A" + kNesting}},
       in({"Cut Root", "Cut X", "Cut Y", "Twin B", "Twin A"}, kNesting)},
  };
  for (const int n : {10, 30}) {
    Case c{"CN=" + meshGroup(n, 0) + kNesting, {}, {}};
    for (int i = 0; i < n; ++i) {
      c.dnByLogin["mesh" + std::to_string(n) + "-" + std::to_string(i) + "@unit.test"] =
          "CN=" + meshUser(n, i) + kNesting;
      c.bases.push_back("CN=" + meshGroup(n, i) + kNesting);
    }
    // Depth first through the chain of first members; each group's own user once the chain has
    // come back to it.
    for (int i = n - 1; i >= 0; --i) c.bases.push_back("CN=" + meshUser(n, i) + kNesting);
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    const size_t logStart = slapd_->AccessLog().size();
    const auto [users, status] = GetGroupUsers(c.dn);
    EXPECT_EQ(status, StatusOk) << c.dn;
    EXPECT_EQ(dnByLogin(users), c.dnByLogin) << c.dn;
    ASSERT_TRUE(testing::WaitFor([&] { return searchedBases(logStart).size() >= c.bases.size(); },
                                 std::chrono::seconds(5)))
        << c.dn;
    std::vector<std::string> bases = searchedBases(logStart);
    // Searches sent ahead reach the directory before the walk comes to them: the wire shows each
    // name once, while the walk takes them in the order above (checked on the fake directory).
    for (auto* list : {&bases, &c.bases}) {
      for (auto& b : *list) b = lower(b);
      std::sort(list->begin(), list->end());
    }
    EXPECT_EQ(bases, c.bases) << c.dn;
  }
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

std::map<std::string, std::string> meshLogins(int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) {
    out["mesh" + std::to_string(n) + "-" + std::to_string(i) + "@unit.test"] = "CN=" + meshUser(n, i) + kNesting;
  }
  return out;
}

TEST_F(Nesting, FailedSearchSentAheadLogsInItsPlace) {
  const auto [users, status] = GetGroupUsers("CN=Gap" + kNesting);
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(dnByLogin(users), (std::map<std::string, std::string>{{"twin@unit.test", "CN=Twin A" + kNesting},
                                                                  {"dana@unit.test", "CN=Dana Diamond" + kNesting}}));
  const LogLine missing = error("search error LDAP Result Code 32 \"No Such Object\": ");
  EXPECT_EQ(newLines(), (std::vector<LogLine>{missing, missing}));
}

// Expansions with searches out ahead and logins, all on the one connection at once.
TEST_F(Nesting, ExpansionsAndLoginsAtOnce) {
  constexpr int kRounds = 5;
  const std::string g = "CN=G,OU=Example,DC=unit,DC=test";
  const std::map<std::string, std::string> gLogins = {{"login-p", "CN=P,OU=Example,DC=unit,DC=test"},
                                                      {"login-t", "CN=T,OU=Example,DC=unit,DC=test"},
                                                      {"login-u", "CN=U,OU=Example,DC=unit,DC=test"}};
  SetClockForTest([] { return std::int64_t{1735689600}; });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (t % 3 == 2) {
          if (Login("alice", "Alice-Pass-1") != StatusOk) ++wrong;
          continue;
        }
        const bool mesh = t % 3 == 0;
        const auto [users, status] = GetGroupUsers(mesh ? "CN=" + meshGroup(30, 0) + kNesting : g);
        if (status != StatusOk || dnByLogin(users) != (mesh ? meshLogins(30) : gLogins)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  for (const LogLine& l : newLines()) EXPECT_EQ(l.level, "INFO") << l.message;
}

// The connection ends with searches out ahead: the one taken next reconnects and is repeated,
// the others are sent again on the new connection, and the records are those of a walk that
// met no end.
TEST_F(Nesting, ConnectionEndsWithSearchesOutAhead) {
  const std::string root = "CN=" + meshGroup(30, 0) + kNesting;
  testing::Relay relay(slapd_->Port());
  config::Configuration c = settings(*slapd_);
  c.LDAP.Url = relay.Url();
  config::SetForTest(c);
  ASSERT_TRUE(Connect());
  newLines();
  relay.PassRequests(1);  // the search at the root; those sent ahead after it are held
  std::optional<std::vector<message::User>> users;
  std::int64_t status = -1;
  std::thread walk([&] { std::tie(users, status) = GetGroupUsers(root); });
  const bool heldAll = testing::WaitFor([&] { return relay.HeldRequests() >= 16; }, std::chrono::seconds(10));
  relay.Drop();
  walk.join();
  ASSERT_TRUE(heldAll) << relay.HeldRequests();
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(dnByLogin(users), meshLogins(30));
  const std::string connected =
      "connected to '" + relay.Url() + "' as '" + testing::Slapd::kServiceDN + "' base: 'DC=unit,DC=test'";
  EXPECT_EQ(newLines(), std::vector<LogLine>{info(connected)});
}

TEST_F(Nesting, ChainOfTwentyThousandGroups) {
  const auto [users, status] = GetGroupUsers("CN=Chain0" + kNesting);
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(dnByLogin(users), (std::map<std::string, std::string>{{"chain-end@unit.test", "CN=Chain End" + kNesting}}));
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

}  // namespace
}  // namespace gw::ldap
