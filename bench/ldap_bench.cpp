// Directory access against a real slapd holding 10,000 users, each measure beside a raw libldap
// client doing the same requests in the same run; prints a table with the ratio gateway/raw.
#include <fcntl.h>
#include <ldap.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/util.h"

namespace {

using gw::testing::Slapd;
using Clock = std::chrono::steady_clock;

// Top holds 10 Mid groups, each Mid holds 10 Leaf groups, and each Leaf holds 100 users, which
// gives 100 leaf groups in all.
constexpr int kMid = 10, kLeaf = 10, kPerLeaf = 100;  // 10 x 10 x 100 = 10,000 users
constexpr int kThreads = 32;
// With 32 threads this gives 32 x 40 = 1,280 logins per round, one per distinct user.
constexpr int kLoginsPerThread = 40;
// With 32 threads this gives 32,000 searches per round.
constexpr int kSearchesPerThread = 1000;
const char* kMemberFilter = "(&(|(objectClass=group)(objectClass=user))(!(objectClass=computer)))";
const std::string kBench = "OU=Bench,DC=unit,DC=test";

// For example, userDN(7) is "CN=user7,OU=Bench,DC=unit,DC=test".
std::string userDN(int i) { return "CN=user" + std::to_string(i) + "," + kBench; }

// Writes the OU first and then all 10,000 users. Each leaf group follows its users, each Mid
// follows its leaves, and Top comes last, so every member value names an entry written above it.
std::string benchLdif() {
  std::string l = "dn: " + kBench + "\nobjectClass: top\nobjectClass: organizationalUnit\nou: Bench\n\n";
  for (int i = 0; i < kMid * kLeaf * kPerLeaf; ++i) {
    const std::string n = std::to_string(i);
    // Every user i gets password "pw<i>" and sAMAccountName "user<i>". rawLogin and the gateway
    // login loop rely on that pairing.
    l += "dn: " + userDN(i) + "\nobjectClass: top\nobjectClass: user\ncn: user" + n + "\ndistinguishedName: " +
         userDN(i) + "\nname: user" + n + "\nsAMAccountName: user" + n + "\nuserPrincipalName: user" + n +
         "@unit.test\nmail: user" + n + "@unit.test\nuserAccountControl: 512\naccountExpires: 0\nuserPassword: pw" +
         n + "\n\n";
  }
  // Top's member lines are collected apart from the rest and appended after everything else.
  std::string top = "dn: CN=Top," + kBench + "\nobjectClass: top\nobjectClass: group\ncn: Top\n";
  for (int m = 0; m < kMid; ++m) {
    const std::string mid = "CN=Mid" + std::to_string(m) + "," + kBench;
    top += "member: " + mid + "\n";
    // midEntry gathers one member line per leaf while the leaves themselves go into l. It is
    // appended once its 10 leaves are written.
    std::string midEntry = "dn: " + mid + "\nobjectClass: top\nobjectClass: group\ncn: Mid" + std::to_string(m) + "\n";
    for (int f = 0; f < kLeaf; ++f) {
      // leafNo runs from 0 to 99, and leaf k holds users k*100 to k*100+99; for example, Leaf37
      // holds user3700 to user3799.
      const int leafNo = m * kLeaf + f;
      const std::string leaf = "CN=Leaf" + std::to_string(leafNo) + "," + kBench;
      midEntry += "member: " + leaf + "\n";
      l += "dn: " + leaf + "\nobjectClass: top\nobjectClass: group\ncn: Leaf" + std::to_string(leafNo) + "\n";
      for (int u = 0; u < kPerLeaf; ++u) l += "member: " + userDN(leafNo * kPerLeaf + u) + "\n";
      // The blank line ends the LDIF entry.
      l += "\n";
    }
    l += midEntry + "\n";
  }
  return l + top + "\n";
}

// Wall time of one call on the monotonic clock, in seconds.
double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void parallel(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> ts;
  // Each thread gets its index t, and all of them are joined before returning.
  for (int t = 0; t < threads; ++t) ts.emplace_back(body, t);
  for (auto& t : ts) t.join();
}

// Opens a protocol v3 connection with referrals off and aliases always dereferenced, then binds as
// the service account. A failed bind is only printed and the handle is returned anyway, so the
// counts checked in main are where the shortfall shows.
LDAP* rawBound(const std::string& url) {
  LDAP* ld = nullptr;
  ldap_initialize(&ld, url.c_str());
  const int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  const int always = LDAP_DEREF_ALWAYS;
  ldap_set_option(ld, LDAP_OPT_DEREF, &always);
  berval cred{std::strlen(Slapd::kServicePassword), const_cast<char*>(Slapd::kServicePassword)};
  if (ldap_sasl_bind_s(ld, Slapd::kServiceDN, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
    std::fprintf(stderr, "raw bind failed\n");
  }
  return ld;
}

// The same depth-first expansion with one synchronous search per member value.
void rawExpand(LDAP* ld, const std::string& dn, int& users) {
  // The null entry ends the list that libldap expects.
  const char* attrs[] = {"distinguishedName", "name", "member", "sAMAccountName", "mail", "userPrincipalName",
                         "userAccountControl", "accountExpires", nullptr};
  timeval limit{10, 0};
  LDAPMessage* res = nullptr;
  // Subtree scope from the given DN, with no client-side size limit and a 10-second time limit. A
  // search based on a user DN returns that user itself.
  if (ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_SUBTREE, kMemberFilter, const_cast<char**>(attrs), 0, nullptr,
                        nullptr, &limit, 0, &res) != LDAP_SUCCESS) {
    // On failure res may still hold a message, so it is freed before giving up on this branch.
    ldap_msgfree(res);
    return;
  }
  // From Top this makes 1 + 10 + 100 + 10,000 = 10,111 searches. Only user entries carry
  // userPrincipalName, so only they are counted, and groups are not.
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    bool hasLogin = false;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      berval** vals = ldap_get_values_len(ld, e, a);
      const std::string name = a;
      for (int i = 0; vals && vals[i]; ++i) {
        const std::string v(vals[i]->bv_val, vals[i]->bv_len);
        // Recursion happens inside the attribute walk, so the depth follows the nesting: Top, Mid,
        // Leaf, user is four calls deep.
        if (name == "member") rawExpand(ld, v, users);
        if (name == "userPrincipalName") hasLogin = true;
      }
      ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    // A freebuf of 0 leaves the entry's data to ldap_msgfree below.
    if (ber) ber_free(ber, 0);
    if (hasLogin) ++users;
  }
  ldap_msgfree(res);
}

// Searches the whole DC=unit,DC=test tree and returns the DN of the first match. It returns an
// empty string when the search fails or finds nothing, and callers treat empty as not found.
std::string rawFindDN(LDAP* ld, const std::string& filter) {
  const char* attrs[] = {"dn", nullptr};
  timeval limit{10, 0};
  LDAPMessage* res = nullptr;
  std::string dn;
  if (ldap_search_ext_s(ld, "DC=unit,DC=test", LDAP_SCOPE_SUBTREE, filter.c_str(), const_cast<char**>(attrs), 0,
                        nullptr, nullptr, &limit, 0, &res) == LDAP_SUCCESS) {
    if (LDAPMessage* e = ldap_first_entry(ld, res)) {
      char* d = ldap_get_dn(ld, e);
      dn = d;
      ldap_memfree(d);
    }
  }
  ldap_msgfree(res);
  return dn;
}

// The lookup runs on the shared connection and the bind on a new one, closed right after. For i =
// 5 the filter matches sAMAccountName=user5 only, because mail and userPrincipalName carry
// "@unit.test".
bool rawLogin(LDAP* shared, const std::string& url, int i) {
  const std::string login = "user" + std::to_string(i);
  const std::string dn = rawFindDN(shared, "(&(objectClass=user)(|(mail=" + login + ")(|(userPrincipalName=" + login +
                                               ")(sAMAccountName=" + login + "))))");
  LDAP* ld = nullptr;
  ldap_initialize(&ld, url.c_str());
  const int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  const std::string pw = "pw" + std::to_string(i);
  berval cred{pw.size(), const_cast<char*>(pw.data())};
  const bool ok = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) == LDAP_SUCCESS;
  ldap_unbind_ext(ld, nullptr, nullptr);
  return ok;
}

// ratio is gateway divided by raw. For rates, below 1 means the gateway is slower; for times,
// above 1 does.
void row(const char* what, double gateway, double raw, const char* unit) {
  std::printf("%-52s %12.1f %12.1f %8.2f  %s\n", what, gateway, raw, gateway / raw, unit);
}

}  // namespace

int main() {
  gw::testing::TempDir dir;
  gw::os::SetExecutablePathForTest(dir / "gateway");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Gateway log output goes to /dev/null so it does not mix with the printed table.
  gw::logger::SetStdoutForTest(devNull);

  gw::testing::SlapdOptions options;
  // The 10,000 users and the group tree are loaded into the test slapd along with its base data.
  options.extraLdif = benchLdif();
  Slapd slapd(options);
  if (!slapd.Start()) {
    std::fprintf(stderr, "slapd: %s\n", slapd.error().c_str());
    return 1;
  }
  // Points the gateway's LDAP settings at this slapd with the service account, installed before
  // gw::ldap::Connect runs.
  gw::config::Configuration c = gw::config::Get();
  c.LDAP.Url = slapd.Url();
  c.LDAP.User = Slapd::kServiceDN;
  c.LDAP.Password = Slapd::kServicePassword;
  c.LDAP.Secure = true;
  gw::config::SetForTest(c);
  if (!gw::ldap::Connect()) return 1;
  LDAP* raw = rawBound(slapd.Url());

  std::printf("%-52s %12s %12s %8s\n", "measure", "gateway", "raw", "ratio");

  // Expansion of 10,000 users nested three levels deep (10,111 searches), best of three rounds.
  const std::string top = "CN=Top," + kBench;
  // Seeding with 1e9 lets the first round's time replace it through std::min.
  double gwBest = 1e9, rawBest = 1e9;
  size_t gwUsers = 0;
  int rawUsers = 0;
  for (int round = 0; round < 3; ++round) {
    gwBest = std::min(gwBest, seconds([&] {
                        const auto [users, status] = gw::ldap::GetGroupUsers(top);
                        // A null result counts as zero users, which the check below then reports.
                        gwUsers = users ? users->size() : 0;
                      }));
    rawBest = std::min(rawBest, seconds([&] {
                         rawUsers = 0;
                         rawExpand(raw, top, rawUsers);
                       }));
  }
  // A wrong count is printed, but the run continues and the timing row is still written.
  if (gwUsers != 10000 || rawUsers != 10000) std::fprintf(stderr, "users: %zu / %d\n", gwUsers, rawUsers);
  row("expansion of 10,000 users, 3 levels (ms)", gwBest * 1000, rawBest * 1000, "lower is better");

  // 32 concurrent logins: lookup on the shared connection, bind on a connection of its own.
  // Each measure alternates gateway and raw rounds and keeps the best of three, since other work
  // on the machine disturbs single rounds.
  std::atomic<int> gwOk{0}, rawOk{0};
  double gwLogins = 1e9, rawLogins = 1e9;
  for (int round = 0; round < 3; ++round) {
    gwLogins = std::min(gwLogins, seconds([&] {
      parallel(kThreads, [&](int t) {
        for (int i = 0; i < kLoginsPerThread; ++i) {
          // Users are distinct across threads: thread 2, i = 5 gives user85, and one round covers
          // user0 to user1279.
          const int n = t * kLoginsPerThread + i;
          if (gw::ldap::Login("user" + std::to_string(n), "pw" + std::to_string(n)) == gw::ldap::StatusOk) ++gwOk;
        }
      });
    }));
    rawLogins = std::min(rawLogins, seconds([&] {
      parallel(kThreads, [&](int t) {
        for (int i = 0; i < kLoginsPerThread; ++i) {
          if (rawLogin(raw, slapd.Url(), t * kLoginsPerThread + i)) ++rawOk;
        }
      });
    }));
  }
  const int logins = kThreads * kLoginsPerThread;
  // Three rounds of 1,280 logins each should make 3,840 successes on each side.
  if (gwOk != 3 * logins || rawOk != 3 * logins) {
    std::fprintf(stderr, "logins ok: %d / %d\n", gwOk.load(), rawOk.load());
  }
  // Rates come from the best round: logins divided by its seconds.
  row("32 concurrent logins (logins/s)", logins / gwLogins, logins / rawLogins, "higher is better");

  // Equality searches from 32 threads on one shared connection.
  std::atomic<int> gwFound{0}, rawFound{0};
  double gwSearch = 1e9, rawSearch = 1e9;
  for (int round = 0; round < 3; ++round) {
    gwSearch = std::min(gwSearch, seconds([&] {
      parallel(kThreads, [&](int t) {
        for (int i = 0; i < kSearchesPerThread; ++i) {
          // The 7919 stride spreads the threads over the users. Thread 1 starts at user7919 and
          // thread 2 at 15838 % 10000 = 5838.
          const std::string f = "(sAMAccountName=user" + std::to_string((t * 7919 + i) % 10000) + ")";
          // A search counts as found only when it returns exactly one entry.
          if (gw::ldap::Search("DC=unit,DC=test", 2, 0, f, {"sAMAccountName"}).entries.size() == 1) ++gwFound;
        }
      });
    }));
    rawSearch = std::min(rawSearch, seconds([&] {
      parallel(kThreads, [&](int t) {
        for (int i = 0; i < kSearchesPerThread; ++i) {
          const std::string f = "(sAMAccountName=user" + std::to_string((t * 7919 + i) % 10000) + ")";
          if (!rawFindDN(raw, f).empty()) ++rawFound;
        }
      });
    }));
  }
  const int searches = kThreads * kSearchesPerThread;
  // Expected on each side: 3 x 32,000 = 96,000.
  if (gwFound != 3 * searches || rawFound != 3 * searches) {
    std::fprintf(stderr, "found: %d / %d\n", gwFound.load(), rawFound.load());
  }
  row("equality searches, 32 threads, one connection (/s)", searches / gwSearch, searches / rawSearch,
      "higher is better");

  // Equality searches one after another from one thread: each request alone on the connection.
  constexpr int kLone = 4000;
  double gwLone = 1e9, rawLone = 1e9;
  int gwLoneFound = 0, rawLoneFound = 0;
  for (int round = 0; round < 3; ++round) {
    gwLone = std::min(gwLone, seconds([&] {
      for (int i = 0; i < kLone; ++i) {
        // Since 7 and 10000 share no factor, i * 7 % 10000 gives 4,000 distinct users for i <
        // 4000.
        const std::string f = "(sAMAccountName=user" + std::to_string(i * 7 % 10000) + ")";
        if (gw::ldap::Search("DC=unit,DC=test", 2, 0, f, {"sAMAccountName"}).entries.size() == 1) ++gwLoneFound;
      }
    }));
    rawLone = std::min(rawLone, seconds([&] {
      for (int i = 0; i < kLone; ++i) {
        if (!rawFindDN(raw, "(sAMAccountName=user" + std::to_string(i * 7 % 10000) + ")").empty()) ++rawLoneFound;
      }
    }));
  }
  if (gwLoneFound != 3 * kLone || rawLoneFound != 3 * kLone) {
    std::fprintf(stderr, "found alone: %d / %d\n", gwLoneFound, rawLoneFound);
  }
  // Best round time divided by 4,000 and scaled by 1e6 gives microseconds per search.
  row("equality searches one at a time, one thread (us each)", gwLone / kLone * 1e6, rawLone / kLone * 1e6,
      "lower is better");

  // The raw handle is released before the gateway's LDAP side is stopped.
  ldap_unbind_ext(raw, nullptr, nullptr);
  gw::ldap::Stop();
  ::close(devNull);
  return 0;
}
