// The three directory queries against slapd's AD-like directory, and the rules they use.
#include <limits>
#include <map>

#include "src/ldap/detail.h"
#include "tests/fixtures/rewriting_relay.h"
#include "tests/ldap/directory_env.h"

namespace gw::ldap {
namespace {

using testing::Slapd;

// The worked example's T expires exactly at this second, so it counts as active at kNow and drops
// out at kNow + 1; P's expiry is not positive, so the clock never decides for P.
constexpr std::int64_t kNow = 1735689600;  // 2025-01-01 00:00:00 UTC
// Suffix shared by the worked example's entries P, T, U, G and H; each name is "CN=" plus a letter
// plus this suffix.
const std::string kEx = ",OU=Example,DC=unit,DC=test";

// Passed to DirectorySuite so that slapd keeps an access log, which
// LoginWithEmptyPasswordSendsNoBind reads to check which operations reached the server.
testing::SlapdOptions withAccessLog() {
  testing::SlapdOptions o;
  o.accessLog = true;
  return o;
}

class Queries : public DirectorySuite<withAccessLog> {
 protected:
  // Each call starts again from settings(*slapd_), so changes do not pile up: the second call in
  // LoginAttributeOverride leaves only the lowercase attribute. Taking a plain function pointer
  // means only capture-free lambdas can be passed.
  void setting(void (*change)(config::Configuration&)) {
    config::Configuration c = settings(*slapd_);
    change(c);
    config::SetForTest(c);
  }
  // An absent list gives an empty map. A login that appears twice keeps its last record, so a
  // repeated account would not show here; WorkedExampleGivesExactlyPTAndU checks the raw size for
  // that reason.
  static std::map<std::string, message::User> byLogin(const std::optional<std::vector<message::User>>& users) {
    std::map<std::string, message::User> out;
    if (users) {
      for (const auto& u : *users) out[u.Login] = u;
    }
    return out;
  }
  // Logins come out in the map's sorted order, so the expected lists need not follow the order the
  // directory returns entries in.
  static std::vector<std::string> logins(const std::optional<std::vector<message::User>>& users) {
    std::vector<std::string> out;
    for (const auto& [login, u] : byLogin(users)) out.push_back(login);
    return out;
  }
};

TEST_F(Queries, WorkedExampleGivesExactlyPTAndU) {
  SetClockForTest([] { return kNow; });
  // Of G's members, Q, R and S are inactive and W has no value in the default login attribute, so
  // only P, T and U are left.
  const auto [users, status] = GetGroupUsers("CN=G" + kEx);
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(logins(users), (std::vector<std::string>{"login-p", "login-t", "login-u"}));
  // The raw count must also be 3; byLogin would fold a duplicated account into one entry.
  ASSERT_EQ(users->size(), 3u);
  const auto all = byLogin(users);
  const message::User& p = all.at("login-p");
  EXPECT_EQ(p.DN, "CN=P" + kEx);
  EXPECT_EQ(p.Name, "P");
  // SamLogin holds sAMAccountName ("p"), while Login comes from the default login attribute
  // ("login-p").
  EXPECT_EQ(p.SamLogin, "p");
  EXPECT_EQ(p.Email, "");
  // This is expiryFromFileTime(0): (0 - 116444736000000000) / 10000000 = -11644473600. It is not
  // positive, so P never expires.
  EXPECT_EQ(p.Expires, -11644473600);
  EXPECT_EQ(p.StatusControl, 512);
  EXPECT_EQ(all.at("login-t").Expires, 1735689600);
  EXPECT_EQ(all.at("login-t").StatusControl, 544);
  // This is expiryFromFileTime(INT64_MAX), the largest expiry the conversion can give.
  EXPECT_EQ(all.at("login-u").Expires, 910692730085);
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

TEST_F(Queries, WorkedExampleOneSecondLaterDropsT) {
  SetClockForTest([] { return kNow + 1; });
  // T's expiry 1735689600 is now one second before the clock (1735689601), so isActive rejects T.
  EXPECT_EQ(logins(GetGroupUsers("CN=G" + kEx).first), (std::vector<std::string>{"login-p", "login-u"}));
}

TEST_F(Queries, LoginAttributeOverride) {
  SetClockForTest([] { return kNow; });
  setting([](config::Configuration& c) { c.LDAP.LoginAttribute = "sAMAccountName"; });
  // W now has a login; Q (disabled), R (locked out), S (expired) stay out; groups carry none.
  EXPECT_EQ(logins(GetGroupUsers("CN=G" + kEx).first), (std::vector<std::string>{"p", "t", "u", "w"}));
  // Attributes that were not asked for, or spelled otherwise, change nothing.
  setting([](config::Configuration& c) { c.LDAP.LoginAttribute = "samaccountname"; });
  EXPECT_EQ(logins(GetGroupUsers("CN=G" + kEx).first), (std::vector<std::string>{"login-p", "login-t", "login-u"}));
}

TEST_F(Queries, ExpansionOfOtherNames) {
  SetClockForTest([] { return kNow; });
  struct Case {
    std::string dn;
    std::vector<std::string> logins;
  } cases[] = {
      // An OU: users below it (no computer, no contact, none without a login, none disabled)
      // and the members of the groups below it, wherever they stand.
      {"OU=Staff,DC=unit,DC=test", {"alice@unit.test", "erin@unit.test", "frank@unit.test"}},
      // Groups that hold each other end, each account once.
      {"CN=Loop1,OU=Loops,DC=unit,DC=test", {"lena@unit.test", "sam@unit.test"}},
      {"CN=Self,OU=Loops,DC=unit,DC=test", {"sam@unit.test"}},
      // A user's own name; a disabled user; a computer; a contact.
      {"CN=Alice Archer,OU=Staff,DC=unit,DC=test", {"alice@unit.test"}},
      {"CN=Bob Baker,OU=Staff,DC=unit,DC=test", {}},
      {"CN=WS01,OU=Staff,DC=unit,DC=test", {}},
      {"CN=Dora Contact,OU=Staff,DC=unit,DC=test", {}},
  };
  // The status must be OK even when nothing is found; no case here writes a log line.
  for (const auto& c : cases) {
    const auto [users, status] = GetGroupUsers(c.dn);
    EXPECT_EQ(status, StatusOk) << c.dn;
    EXPECT_EQ(logins(users), c.logins) << c.dn;
    if (c.logins.empty()) {
      // logins() turns an absent list into an empty one, so absence has to be checked on the
      // optional itself.
      EXPECT_FALSE(users.has_value()) << "an empty list is absent: " << c.dn;
    }
  }
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

TEST_F(Queries, ExpansionOfAMissingNameFails) {
  const auto [users, status] = GetGroupUsers("CN=Nobody,DC=unit,DC=test");
  EXPECT_EQ(status, StatusFailed);
  EXPECT_FALSE(users.has_value());
  const LogLine line = error("search error LDAP Result Code 32 \"No Such Object\": ");
  // A base that does not exist fails the whole expansion, and the same error line is written
  // twice.
  EXPECT_EQ(newLines(), (std::vector<LogLine>{line, line}));
}

TEST_F(Queries, ExpansionOfANameHoldingNulFails) {
  // libldap would search the name cut at the NUL and answer with Alice's record.
  const auto [users, status] = GetGroupUsers(std::string("CN=Alice Archer,OU=Staff,DC=unit,DC=test\0garbage", 48));
  // Unlike the missing-name case, the NUL is rejected before any search, and the error is logged
  // once.
  EXPECT_EQ(status, StatusFailed);
  EXPECT_FALSE(users.has_value());
  EXPECT_EQ(newLines(),
            (std::vector<LogLine>{error("search error LDAP Result Code 34 \"Invalid DN Syntax\": ldap: NUL byte in DN")}));
}

TEST_F(Queries, NestedSearchThatFailsLeavesTheRest) {
  const auto [users, status] = GetGroupUsers("CN=Broken,OU=Loops,DC=unit,DC=test");
  // The failing nested lookup is logged (twice) but does not change the status; the members that
  // could be read are still returned.
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(logins(users), (std::vector<std::string>{"sam@unit.test"}));
  const LogLine line = error("search error LDAP Result Code 32 \"No Such Object\": ");
  EXPECT_EQ(newLines(), (std::vector<LogLine>{line, line}));
}

TEST_F(Queries, GroupsInTheDirectorysOrder) {
  const auto [groups, status] = GetGroups();
  EXPECT_EQ(status, StatusOk);
  ASSERT_TRUE(groups.has_value());
  std::vector<std::string> dns;
  for (const auto& g : *groups) {
    dns.push_back(g.DN);
    EXPECT_EQ(g.Type, "top") << g.DN;
    // Organisational units carry no "cn".
    EXPECT_EQ(g.Name.empty(), g.DN.rfind("OU=", 0) == 0) << g.DN;
  }
  // The list is not sorted. CN=Broken comes after OU=Odd even though it lies under OU=Loops.
  EXPECT_EQ(dns, (std::vector<std::string>{
                     "OU=Service,DC=unit,DC=test", "OU=Example,DC=unit,DC=test", "CN=G" + kEx, "CN=H" + kEx,
                     "OU=Staff,DC=unit,DC=test", "OU=Team,OU=Staff,DC=unit,DC=test",
                     "CN=Team Leads,OU=Team,OU=Staff,DC=unit,DC=test", "OU=Loops,DC=unit,DC=test",
                     "CN=Loop1,OU=Loops,DC=unit,DC=test", "CN=Loop2,OU=Loops,DC=unit,DC=test",
                     "CN=Loop3,OU=Loops,DC=unit,DC=test", "CN=Self,OU=Loops,DC=unit,DC=test",
                     "OU=Odd,DC=unit,DC=test", "CN=Broken,OU=Loops,DC=unit,DC=test"}));
  // Index 2 is CN=G, the first group that carries a cn.
  EXPECT_EQ((*groups)[2].Name, "G");
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

TEST_F(Queries, GroupsNarrowedByTheFilterSetting) {
  struct Case {
    std::string filter;
    std::vector<std::string> names;
  } cases[] = {
      {"cn=G", {"G"}},
      {"(cn=G)", {"G"}},
      {"|(cn=G)(cn=Loop*)", {"G", "Loop1", "Loop2", "Loop3"}},
      {"((cn=G))", {"G"}},
      {"&(cn=G)((objectClass=group))", {"G"}},
      {"ou=Staff", {""}},
  };
  // Every case starts from fresh settings, so only its own filter applies.
  for (const auto& c : cases) {
    config::Configuration s = settings(*slapd_);
    s.LDAP.Filter = c.filter;
    config::SetForTest(s);
    const auto [groups, status] = GetGroups();
    EXPECT_EQ(status, StatusOk) << c.filter;
    std::vector<std::string> names;
    if (groups) {
      for (const auto& g : *groups) names.push_back(g.Name);
    }
    EXPECT_EQ(names, c.names) << c.filter;
  }
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

TEST_F(Queries, GroupsWithAnUnreadableFilterOrNoMatch) {
  setting([](config::Configuration& c) { c.LDAP.Filter = "   "; });
  auto [groups, status] = GetGroups();
  // A filter that cannot be parsed gives StatusGroupsFailed, not StatusFailed, and is logged
  // twice.
  EXPECT_EQ(status, StatusGroupsFailed);
  EXPECT_FALSE(groups.has_value());
  const LogLine line = error("search error LDAP Result Code 201 \"Filter Compile Error\": ldap: error parsing filter");
  EXPECT_EQ(newLines(), (std::vector<LogLine>{line, line}));

  setting([](config::Configuration& c) { c.LDAP.Filter = "cn=no such group"; });
  std::tie(groups, status) = GetGroups();
  EXPECT_EQ(status, StatusOk);
  // A filter that matches nothing still gives StatusOk, but the list is absent rather than empty.
  EXPECT_FALSE(groups.has_value());
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
}

TEST_F(Queries, LoginOutcomes) {
  const std::string url = slapd_->Url();
  const std::string invalid = "login error LDAP Result Code 49 \"Invalid Credentials\": ";
  struct Case {
    std::string login;
    std::string password;
    std::int64_t status;
    LogLine line;
  } cases[] = {
      {"alice@unit.test", "Alice-Pass-1", StatusOk, info("login alice@unit.test in '" + url + "'")},
      {"alice", "Alice-Pass-1", StatusOk, info("login alice in '" + url + "'")},
      {"alice.archer@unit.test", "Alice-Pass-1", StatusOk, info("login alice.archer@unit.test in '" + url + "'")},
      {"alice", "wrong-Pass-9", StatusFailed, error(invalid)},
      {"nobody", "wrong-Pass-9", StatusFailed, error("user not found nobody")},
      // Filter syntax in a login matches only itself.
      {"*", "Pw-Star", StatusOk, info("login * in '" + url + "'")},
      {"a(b)c", "Pw-Paren", StatusOk, info("login a(b)c in '" + url + "'")},
      {"a*c", "Pw-Paren", StatusFailed, error("user not found a*c")},
      {"back\\slash", "Pw-Backslash", StatusOk, info("login back\\slash in '" + url + "'")},
      {std::string("nul\0x", 5), "Pw-Nul", StatusOk, info("login nul\\x00x in '" + url + "'")},
      {"nul", "Pw-Nul", StatusFailed, error(invalid)},
      // A login cannot forge a log line of its own.
      {"x\r\nINFO forged", "wrong-Pass-9", StatusFailed, error("user not found x\\r\\nINFO forged")},
  };
  // Each login writes exactly one line. newLines() is called after every case so that lines from
  // one case do not carry into the next.
  for (const auto& c : cases) {
    EXPECT_EQ(Login(c.login, c.password), c.status) << c.login;
    EXPECT_EQ(newLines(), std::vector<LogLine>{c.line}) << c.login;
  }
}

TEST_F(Queries, LoginWithEmptyPasswordSendsNoBind) {
  // Only the access-log text written after this point is checked, so earlier tests' BINDs do not
  // count.
  const size_t logStart = slapd_->AccessLog().size();
  EXPECT_EQ(Login("erin", ""), StatusFailed);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error(
                            "login error LDAP Result Code 206 \"Empty password not allowed by the client\": ldap: "
                            "empty password not allowed by the client")}));
  // The lookup reached slapd, and a connection was opened and closed, but no bind came.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return slapd_->AccessLog().substr(logStart).find("closed") != std::string::npos; },
      std::chrono::seconds(5)));
  // The "closed" entry is waited for above because the access log may not yet hold this
  // connection's entries when Login returns.
  const std::string log = slapd_->AccessLog().substr(logStart);
  EXPECT_NE(log.find("SRCH base="), std::string::npos);
  // The empty password is refused on the client side, after the user search but before any bind is
  // sent.
  EXPECT_EQ(log.find("BIND"), std::string::npos) << log;
}

TEST_F(Queries, LoginWhosePrivateConnectionCannotOpen) {
  // The shared connection still answers; new connections go to a port nobody listens on.
  setting([](config::Configuration& c) { c.LDAP.Url = "ldap://127.0.0.1:" + std::to_string(testing::FreePort()); });
  // The user lookup still succeeds on the shared connection; only the private connection for the
  // bind fails, which gives StatusUnreachable rather than StatusFailed.
  EXPECT_EQ(Login("erin", "Erin-Pass-4"), StatusUnreachable);
  const std::vector<LogLine> lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is fixed; the detail after the colon is not compared.
  EXPECT_EQ(lines[0].message.rfind("connect error LDAP Result Code 200 \"Network Error\": ", 0), 0u) << lines[0];
}

// This suite starts its own slapd with an extra entry and points the settings at a relay, so it
// does not use the Queries suite.
class LoginCheck : public DirectoryTest {};

TEST_F(LoginCheck, FoundNameHoldingNulIsNotBoundAs) {
  // A relay turns the found entry's name into Alice's name, a NUL and the rest; bound as a C
  // string, the check would log "decoy" in with Alice's password.
  const std::string marker = "Decoy" + std::string(40, 'x');
  const std::string alice = "Alice Archer,OU=Staff,DC=unit,DC=test";
  std::string forged = alice + '\0';
  forged += std::string(marker.size() - forged.size(), 'x');
  testing::SlapdOptions o;
  o.extraLdif = "dn: CN=" + marker + ",OU=Odd,DC=unit,DC=test\nobjectClass: top\nobjectClass: user\ncn: " + marker +
                "\nsAMAccountName: decoy\nuserAccountControl: 512\n";
  testing::Slapd slapd(o);
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  testing::RewritingRelay relay(slapd.Port(), marker, forged);
  config::Configuration c = settings(slapd);
  c.LDAP.Url = relay.LdapUrl();
  config::SetForTest(c);
  ASSERT_TRUE(Connect());
  // Throws away the lines logged while connecting, so the next check sees only the login's lines.
  newLines();
  // The found name is rejected by the same NUL rule and message that searching by such a name
  // gets, before any bind.
  EXPECT_EQ(Login("decoy", "Alice-Pass-1"), StatusFailed);
  EXPECT_EQ(newLines(),
            (std::vector<LogLine>{error("search error LDAP Result Code 34 \"Invalid DN Syntax\": ldap: NUL byte in DN")}));
  // Alice herself still logs in through the relay.
  EXPECT_EQ(Login("alice", "Alice-Pass-1"), StatusOk);
}

TEST(DirectoryRules, DecimalReading) {
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::string, std::int64_t> cases[] = {
      {"512", 512},   {"+7", 7},   {"-7", -7},    {"", 0},     {"-", 0},      {" 1", 0},  {"1 ", 0}, {"1,000", 0},
      {"0x10", 0},    {"abc", 0},  {"007", 7},    {"9223372036854775807", hi}, {"9223372036854775808", hi},
      {"-9223372036854775808", lo}, {"-9223372036854775809", lo}, {"99999999999999999999999", hi},
  };
  // readDecimal accepts only an optional sign followed by digits. Anything else, including empty
  // text, a lone sign or surrounding spaces, gives 0. Values out of range saturate:
  // "9223372036854775808" gives INT64_MAX.
  for (const auto& [text, n] : cases) EXPECT_EQ(detail::readDecimal(text), n) << text;
}

TEST(DirectoryRules, ExpiryConversion) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, -11644473600},
      {9223372036854775807, 910692730085},
      {116444736000000000, 0},
      {116444735999999999, 0},  // toward zero, not -1
      {116444735990000000, -1},
      {116444736019999999, 1},
      {133801632009999999, 1735689600},
      {lo, static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) - 116444736000000000ULL) / 10000000},
  };
  // Each result is (n - 116444736000000000) / 10000000, truncated toward zero. For example,
  // 133801632009999999 - 116444736000000000 = 17356896009999999, which gives 1735689600.
  for (const auto& [n, seconds] : cases) EXPECT_EQ(detail::expiryFromFileTime(n), seconds) << n;
  // The wrap-around near the lowest value gives a large positive number.
  EXPECT_GT(detail::expiryFromFileTime(lo), 0);
}

TEST(DirectoryRules, ActiveAccount) {
  int clockReads = 0;
  // Counts every clock read, so the test can show which cases consult the time.
  auto now = [&] {
    ++clockReads;
    return kNow;
  };
  struct Case {
    std::string login;
    std::int64_t expires, control;
    bool active;
  } cases[] = {
      {"a", 0, 512, true},          {"a", -11644473600, 512, true}, {"a", kNow, 544, true},
      {"a", kNow - 1, 512, false},  {"a", 0, 514, false},           {"a", 0, 528, false},
      {"", 0, 512, false},          {"a", 0, -1, false},            {"a", 0, ~std::int64_t{18}, true},
  };
  // An empty login, control bit 2 (514) or bit 16 (528) each make an account inactive; 544 is
  // still active. ~18 clears exactly those two bits and is active, while -1 sets them and is not.
  // A positive expiry is active while the clock is at or before it.
  for (const auto& c : cases) {
    message::User u;
    u.Login = c.login;
    u.Expires = c.expires;
    u.StatusControl = c.control;
    EXPECT_EQ(detail::isActive(u, now), c.active) << c.login << " " << c.expires << " " << c.control;
  }
  EXPECT_EQ(clockReads, 2);  // only the cases with a positive expiry and a login read the clock
}

TEST(DirectoryRules, DoubledParenthesesReadAsOnce) {
  const struct {
    const char* filter;
    const char* read;
  } cases[] = {
      {"((cn=G))", "(cn=G)"},
      {"(&(objectClass=group)((cn=G)))", "(&(objectClass=group)(cn=G))"},
      {"(&(objectClass=group)(((cn=G))))", "(&(objectClass=group)(cn=G))"},
      // Pairs that only touch are two filters, and an escaped parenthesis is a value.
      {"(&(a=1)(b=2))", "(&(a=1)(b=2))"},
      {"(|((a=1))(b=2))", "(|(a=1)(b=2))"},
      {"(cn=\\((x)))", "(cn=\\((x)))"},
      {"((cn=G)", "((cn=G)"},
      {"", ""},
  };
  // Only a pair that directly wraps another single pair loses a level. An escaped parenthesis is
  // value text, and unbalanced input comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(detail::collapseDoubledParentheses(c.filter), c.read) << c.filter;
}

TEST(DirectoryRules, FilterValueEscaping) {
  EXPECT_EQ(detail::escapeFilterValue("plain@x.test"), "plain@x.test");
  // The five bytes, including the NUL, each become a backslash and two lowercase hex digits.
  EXPECT_EQ(detail::escapeFilterValue(std::string("*()\\\0", 5)), "\\2a\\28\\29\\5c\\00");
  // Non-ASCII bytes pass through unescaped.
  EXPECT_EQ(detail::escapeFilterValue("é"), "é");
}

}  // namespace
}  // namespace gw::ldap
