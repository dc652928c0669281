// End-to-end load bench: the real gateway binary between the test TLS signaling server and a slapd
// holding a generated directory, against a raw libldap client doing the same directory work at the
// same concurrency (the floor). Prints one table. Run: build/default/bench/bench_e2e_bench
#include <ldap.h>
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/tasks.h"
#include "tests/fixtures/gateway_process.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/ws_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = gw::testing;

constexpr int kUsers = 10000;
constexpr int kGroups = 500;
constexpr int kNestedGroups = 85;  // a 4-ary tree four levels deep under BG-0
constexpr int kMembersPerGroup = 20;
constexpr int kLogins = 2000;
constexpr int kGroupLists = 1000;
constexpr int kInFlight = 32;

std::string userDN(int i) { return "CN=bench" + std::to_string(i) + ",OU=Bench,DC=unit,DC=test"; }
std::string groupDN(int i) { return "CN=BG-" + std::to_string(i) + ",OU=BenchGroups,DC=unit,DC=test"; }
std::string password(int i) { return "Bench-Pass-" + std::to_string(i); }

std::string ou(const std::string& name) {
  const std::string dn = "OU=" + name + ",DC=unit,DC=test";
  return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nobjectClass: adEntry\nou: " + name +
         "\ndistinguishedName: " + dn + "\nname: " + name + "\n\n";
}

// 10,000 users (every 50th disabled, every 70th locked, every 60th expired), 500 groups of 20
// members; BG-0 to BG-84 nest four levels deep.
std::string generateLdif() {
  std::string out = ou("Bench") + ou("BenchGroups");
  for (int i = 0; i < kUsers; ++i) {
    const std::string n = "bench" + std::to_string(i);
    const int control = i % 50 == 0 ? 514 : i % 70 == 0 ? 528 : 512;
    const char* expires = i % 60 == 0 ? "130000000000000000" : "0";
    out += "dn: " + userDN(i) + "\nobjectClass: top\nobjectClass: user\ncn: " + n + "\ndistinguishedName: " +
           userDN(i) + "\nname: " + n + "\nsAMAccountName: " + n + "\nuserPrincipalName: " + n +
           "@unit.test\nmail: " + n + "@mail.unit.test\nuserAccountControl: " + std::to_string(control) +
           "\naccountExpires: " + expires + "\nuserPassword: " + password(i) + "\n\n";
  }
  for (int g = 0; g < kGroups; ++g) {
    const std::string n = "BG-" + std::to_string(g);
    out += "dn: " + groupDN(g) + "\nobjectClass: top\nobjectClass: group\ncn: " + n + "\ndistinguishedName: " +
           groupDN(g) + "\nname: " + n + "\n";
    for (int m = 0; m < kMembersPerGroup; ++m) out += "member: " + userDN((g * kMembersPerGroup + m) % kUsers) + "\n";
    if (g < kNestedGroups) {
      for (int c = 4 * g + 1; c <= 4 * g + 4 && c < kNestedGroups; ++c) out += "member: " + groupDN(c) + "\n";
    }
    out += "\n";
  }
  return out;
}

struct Figures {
  double seconds = 0;
  std::vector<double> latenciesMs;
  double perSecond() const { return latenciesMs.size() / seconds; }
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(p * latenciesMs.size()))];
  }
};

long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Resident memory split into the process's own pages and the mapped pages of its files
// (program and shared libraries, shared with every other process that maps them).
struct Resident {
  long totalKiB = 0, anonKiB = 0, fileKiB = 0, threads = 0;
  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.1f MiB (own %.1f MiB, mapped files %.1f MiB), %ld threads", totalKiB / 1024.0,
                  anonKiB / 1024.0, fileKiB / 1024.0, threads);
    return buf;
  }
};
Resident resident(pid_t pid) {
  return {procStatusKiB(pid, "VmRSS:"), procStatusKiB(pid, "RssAnon:"), procStatusKiB(pid, "RssFile:"),
          procStatusKiB(pid, "Threads:")};
}

// ---- The gateway side ---------------------------------------------------------------------------

// Sends `count` commands made by `make` with `inFlight` outstanding; latency from send to reply.
template <class Make>
Figures drive(t::WsServer& ws, int count, int inFlight, Make make) {
  static std::int64_t nextId = 1;
  Figures f;
  std::map<std::int64_t, Clock::time_point> sentAt;
  int sent = 0, done = 0;
  const auto start = Clock::now();
  auto send = [&] {
    const std::int64_t id = nextId++;
    sentAt[id] = Clock::now();
    ws.SendText(make(id, sent++));
  };
  while (sent < std::min(count, inFlight)) send();
  while (done < count) {
    const auto msg = ws.PopMessage(120s);
    if (!msg) {
      std::fprintf(stderr, "no reply for two minutes\n");
      std::exit(1);
    }
    const boost::json::value v = boost::json::parse(*msg);
    const auto it = sentAt.find(v.at("command").as_int64());
    if (it == sentAt.end()) continue;
    f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    sentAt.erase(it);
    ++done;
    if (sent < count) send();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

std::string loginCmd(std::int64_t id, int i) {
  const int u = (i * 7919) % kUsers;
  return boost::json::serialize(boost::json::object{
      {"command", id}, {"rlogin", boost::json::object{{"login", "bench" + std::to_string(u)}, {"password", password(u)}}}});
}
std::string groupsCmd(std::int64_t id, int) {
  return boost::json::serialize(boost::json::object{{"command", id}, {"rgroups", boost::json::object{}}});
}
std::string groupUsersCmd(std::int64_t id, int) {
  return boost::json::serialize(
      boost::json::object{{"command", id}, {"rgroupusers", boost::json::object{{"dn", groupDN(0)}}}});
}

// ---- The floor: libldap used directly ------------------------------------------------------------

struct Ldap {
  LDAP* ld = nullptr;
  explicit Ldap(const std::string& url) {
    ldap_initialize(&ld, url.c_str());
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  }
  ~Ldap() { ldap_unbind_ext(ld, nullptr, nullptr); }
  bool bind(const std::string& dn, const std::string& pw) {
    berval cred{static_cast<ber_len_t>(pw.size()), const_cast<char*>(pw.data())};
    return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) == LDAP_SUCCESS;
  }
  // One search; the entries' DNs and, when asked, the values of "member".
  std::vector<std::string> search(const std::string& base, int deref, const std::string& filter,
                                  const std::vector<std::string>& attrs, std::vector<std::string>* members = nullptr) {
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
    std::vector<char*> a;
    for (const std::string& s : attrs) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    timeval limit{60, 0};
    LDAPMessage* res = nullptr;
    std::vector<std::string> dns;
    ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), a.data(), 0, nullptr, nullptr, &limit, 0, &res);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      dns.emplace_back(dn ? dn : "");
      ldap_memfree(dn);
      if (!members) continue;
      if (berval** vals = ldap_get_values_len(ld, e, "member")) {
        for (berval** v = vals; *v; ++v) members->emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
    }
    ldap_msgfree(res);
    return dns;
  }
};

const std::string kGroupFilter = "(|(objectClass=group)(objectClass=organizationalUnit))";
const std::vector<std::string> kGroupAttrs = {"distinguishedName", "objectClass", "cn"};
const std::string kMemberFilter = "(&(|(objectClass=group)(objectClass=user))(!(objectClass=computer)))";
const std::vector<std::string> kUserAttrs = {"distinguishedName", "name", "member", "sAMAccountName",
                                             "mail", "userPrincipalName", "userAccountControl", "accountExpires"};

std::string loginFilter(const std::string& v) {
  return "(&(objectClass=user)(|(mail=" + v + ")(|(userPrincipalName=" + v + ")(sAMAccountName=" + v + "))))";
}

// `count` operations over `threads` threads, each with its own bound connection.
template <class Op>
Figures floorRun(const t::Slapd& slapd, int count, int threads, Op op) {
  Figures f;
  std::mutex m;
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&] {
      Ldap shared(slapd.Url());
      shared.bind(t::Slapd::kServiceDN, t::Slapd::kServicePassword);
      std::vector<double> mine;
      for (int i; (i = next++) < count;) {
        const auto t0 = Clock::now();
        op(shared, i);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(m);
      f.latenciesMs.insert(f.latenciesMs.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : pool) th.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void floorLogin(const t::Slapd& slapd, Ldap& shared, int i) {
  const int u = (i * 7919) % kUsers;
  const auto dns = shared.search(t::Slapd::kSuffix, LDAP_DEREF_ALWAYS, loginFilter("bench" + std::to_string(u)), {"dn"});
  if (dns.size() != 1) return;
  Ldap own(slapd.Url());
  own.bind(dns[0], password(u));
}

void floorExpand(Ldap& c, const std::string& dn, std::set<std::string>& path) {
  std::vector<std::string> members;
  c.search(dn, LDAP_DEREF_ALWAYS, kMemberFilter, kUserAttrs, &members);
  for (const std::string& m : members) {
    std::string key = m;
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (!path.insert(key).second) continue;
    floorExpand(c, m, path);
    path.erase(key);
  }
}

void row(const char* name, Figures gw, Figures fl, const char* target) {
  std::printf("%-22s %10.0f %10.0f %6.2f %9.2f %9.2f %9.2f %9.2f   %s\n", name, gw.perSecond(), fl.perSecond(),
              gw.perSecond() / fl.perSecond(), gw.percentile(0.5), gw.percentile(0.99), fl.percentile(0.5),
              fl.percentile(0.99), target);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  t::SlapdOptions options;
  options.extraLdif = generateLdif();
  t::Slapd slapd(options);
  if (!slapd.Start()) {
    std::fprintf(stderr, "slapd: %s\n", slapd.error().c_str());
    return 1;
  }
  t::WsServer ws;
  boost::json::object cfg{
      {"server", {{"host", "127.0.0.1:" + std::to_string(ws.port())}, {"token", ws.token()}, {"secure", false}}},
      {"LDAP", {{"url", slapd.Url()}, {"user", t::Slapd::kServiceDN}, {"password", t::Slapd::kServicePassword}}}};
  t::GatewayProcess gateway(boost::json::serialize(cfg));
  gateway.Start();
  if (!ws.WaitConnections(1, 30s) || !ws.PopMessage(30s) || !gateway.WaitForLog("connected to '", 30s)) {
    std::fprintf(stderr, "the gateway did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const Resident idle = resident(gateway.pid());

  drive(ws, 200, kInFlight, loginCmd);  // warm-up
  Figures gwLogin = drive(ws, kLogins, kInFlight, loginCmd);
  Figures flLogin = floorRun(slapd, kLogins, kInFlight, [&](Ldap& c, int i) { floorLogin(slapd, c, i); });
  Figures gwGroups = drive(ws, kGroupLists, kInFlight, groupsCmd);
  Figures flGroups = floorRun(slapd, kGroupLists, kInFlight,
                              [](Ldap& c, int) { c.search(t::Slapd::kSuffix, LDAP_DEREF_NEVER, kGroupFilter, kGroupAttrs); });
  Figures gwUsers = drive(ws, 5, 1, groupUsersCmd);
  Figures flUsers = floorRun(slapd, 5, 1, [](Ldap& c, int) {
    std::set<std::string> path{"cn=bg-0,ou=benchgroups,dc=unit,dc=test"};
    floorExpand(c, groupDN(0), path);
  });
  // One search alone, for the per-command overhead.
  Figures flOne = floorRun(slapd, 500, 1, [](Ldap& c, int i) {
    c.search(t::Slapd::kSuffix, LDAP_DEREF_ALWAYS, loginFilter("bench" + std::to_string(i)), {"dn"});
  });
  Figures gwOne = drive(ws, 500, 1, [](std::int64_t id, int i) {
    return boost::json::serialize(boost::json::object{
        {"command", id}, {"rlogin", boost::json::object{{"login", "nobody" + std::to_string(i)}, {"password", "x"}}}});
  });

  // Idle again once the task threads have lingered and ended.
  std::this_thread::sleep_for(gw::sync::kTaskThreadLinger + 2s);
  const Resident after = resident(gateway.pid());

  // Peak while one 128 MiB message is read (it is no command: dropped after the read).
  ws.SendBig(128ull << 20);
  drive(ws, 1, 1, groupsCmd);
  const long peakKiB = procStatusKiB(gateway.pid(), "VmHWM:");

  gateway.Signal(SIGTERM);
  gateway.Wait(60s);

  std::printf("e2e bench: %d users, %d groups (BG-0 nests %d groups four levels deep), nproc %u\n", kUsers, kGroups,
              kNestedGroups, std::thread::hardware_concurrency());
  std::printf("%-22s %10s %10s %6s %9s %9s %9s %9s   %s\n", "", "gw cmd/s", "floor/s", "ratio", "gw p50", "gw p99",
              "fl p50", "fl p99", "target");
  row("rlogin x2000 (32)", gwLogin, flLogin, ">= 0.9x floor");
  row("rgroups x1000 (32)", gwGroups, flGroups, "");
  std::printf("%-22s gateway %.1f ms, floor %.1f ms, ratio %.2f   target <= 1.1x floor\n", "rgroupusers BG-0 wall",
              gwUsers.percentile(0.5), flUsers.percentile(0.5), gwUsers.percentile(0.5) / flUsers.percentile(0.5));
  const double overhead = gwOne.percentile(0.5) - flOne.percentile(0.5);
  std::printf("%-22s gateway %.3f ms, one search %.3f ms: overhead %.3f ms = %.1f%% of a search   target < 5%%\n",
              "command overhead (1)", gwOne.percentile(0.5), flOne.percentile(0.5), overhead,
              100 * overhead / flOne.percentile(0.5));
  std::printf("%-22s idle %s   target <= 8 MiB\n", "resident memory", idle.text().c_str());
  std::printf("%-22s idle after the load %s\n", "", after.text().c_str());
  std::printf("%-22s peak with a 128 MiB message %.1f MiB = %.2fx   target <= 3x\n", "", peakKiB / 1024.0,
              peakKiB / 1024.0 / 128);
  return 0;
}
