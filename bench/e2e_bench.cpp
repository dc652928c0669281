// End-to-end load bench: the real gateway binary between the test TLS signaling server and a slapd
// holding a generated directory, against a raw client doing the same work at the same concurrency
// (the floor). Rounds alternate which side goes first; a figure is the median over the rounds, the
// ratio the median of the per-round ratios, so one busy moment on a shared machine moves neither.
// Prints one table. Run: build/default/bench/e2e_bench [rounds]
// For a profiler: e2e_bench --hold "<row name>" SECONDS prints the gateway's pid and runs
// that row's gateway side over and over for that long, e.g. perf record -g -p <pid>.
// BENCH_GATEWAY_ENV="NAME=value ..." is added to the gateways' environment only (for trying
// allocator settings on the gateway without changing the floor).
// BENCH_OTHER_GATEWAY=/path/to/tarnivell-gateway runs that executable too, with its own servers:
// each round then runs the built gateway, the other one and the floor in turn, and each row shows
// both gateways against the same floor (for a change measured against the code before it, one run).
#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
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
constexpr int kGroups = 501;    // BG-0 holds BG-1..BG-8, each of those eight more: four levels
constexpr int kFanOut = 8;
constexpr int kRounds = 7;
constexpr int kLogins = 2000;
constexpr int kGroupLists = 300;
constexpr int kQuickCommands = 5000;
constexpr int kDropped = 10000;
constexpr int kLone = 200;
constexpr int kInFlight = 32;

std::string userDN(int i) { return "CN=bench" + std::to_string(i) + ",OU=Bench,DC=unit,DC=test"; }
std::string groupDN(int i) { return "CN=BG-" + std::to_string(i) + ",OU=BenchGroups,DC=unit,DC=test"; }
std::string password(int i) { return "Bench-Pass-" + std::to_string(i); }

std::string ou(const std::string& name) {
  const std::string dn = "OU=" + name + ",DC=unit,DC=test";
  return "dn: " + dn + "\nobjectClass: top\nobjectClass: organizationalUnit\nobjectClass: adEntry\nou: " + name +
         "\ndistinguishedName: " + dn + "\nname: " + name + "\n\n";
}

// 10,000 users (every 50th disabled, every 70th locked, every 60th expired) and 501 groups in a
// tree four levels deep under BG-0; user i is a member of group i % 501 only, so expanding BG-0
// searches every group and every user once: 10,501 searches.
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
    for (int u = g; u < kUsers; u += kGroups) out += "member: " + userDN(u) + "\n";
    for (int c = kFanOut * g + 1; c <= kFanOut * g + kFanOut && c < kGroups; ++c) out += "member: " + groupDN(c) + "\n";
    out += "\n";
  }
  return out;
}

// ---- Measures -------------------------------------------------------------------------------------

struct Figures {
  int count = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system of the side measured
  std::vector<double> latenciesMs;
  double perSecond() const { return count / seconds; }
  double cpuPerCommandUs() const { return 1e6 * cpuSeconds / count; }
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(p * latenciesMs.size()))];
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// User + system time of a whole process, exited threads included.
double processCpuSeconds(pid_t pid) {
  // The process's CPU clock: the same user + system time as /proc/<pid>/stat, threads that ended
  // included, but in nanoseconds instead of clock ticks (10 ms, a few per cent of a short round).
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field <= 13; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  const auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Resident memory split into the process's own pages and the mapped pages of its files
// (program and shared libraries, shared with every other process that maps them).
struct Resident {
  long totalKiB = 0, anonKiB = 0, fileKiB = 0, threads = 0;
  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.1f MiB (own %.2f MiB, mapped files %.1f MiB), %ld threads", totalKiB / 1024.0,
                  anonKiB / 1024.0, fileKiB / 1024.0, threads);
    return buf;
  }
};
Resident resident(pid_t pid) {
  return {procStatusKiB(pid, "VmRSS:"), procStatusKiB(pid, "RssAnon:"), procStatusKiB(pid, "RssFile:"),
          procStatusKiB(pid, "Threads:")};
}

// The command number of a reply. Replies put the list first and "command" after it, so it is
// looked for from the end: parsing a whole list would cost the bench more than the gateway.
std::int64_t replyCommand(const std::string& reply) {
  const size_t at = reply.rfind("\"command\":");
  return at == std::string::npos ? -1 : std::strtoll(reply.c_str() + at + 10, nullptr, 10);
}

// ---- The gateway side -----------------------------------------------------------------------------

std::int64_t nextId = 1;

// Sends `count` commands made by `make` with `inFlight` outstanding; latency from send to reply,
// CPU time from the process `pid`.
template <class Make>
Figures drive(t::WsServer& ws, pid_t pid, int count, int inFlight, Make make) {
  Figures f;
  f.count = count;
  std::map<std::int64_t, Clock::time_point> sentAt;
  int sent = 0, done = 0;
  const double cpu0 = processCpuSeconds(pid);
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
    const auto it = sentAt.find(replyCommand(*msg));
    if (it == sentAt.end()) continue;
    f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
    sentAt.erase(it);
    ++done;
    if (sent < count) send();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = processCpuSeconds(pid) - cpu0;
  return f;
}

// `count` messages that carry no command, all sent at once, then one command whose reply shows
// that every one before it was read.
template <class Cpu>
Figures driveDropped(t::WsServer& ws, int count, Cpu cpu) {
  Figures f;
  f.count = count;
  const double cpu0 = cpu();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) ws.SendText("{\"command\":" + std::to_string(nextId++) + ",\"rnone\":{}}");
  const std::int64_t marker = nextId++;
  ws.SendText("{\"command\":" + std::to_string(marker) + ",\"rlogin\":{\"login\":\"x\",\"password\":\"x\"}}");
  for (;;) {
    const auto msg = ws.PopMessage(120s);
    if (!msg) {
      std::fprintf(stderr, "no reply for two minutes\n");
      std::exit(1);
    }
    if (replyCommand(*msg) == marker) break;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = cpu() - cpu0;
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
std::string unknownLoginCmd(std::int64_t id, int i) {
  return boost::json::serialize(boost::json::object{
      {"command", id}, {"rlogin", boost::json::object{{"login", "nobody" + std::to_string(i)}, {"password", "x"}}}});
}

// ---- The floor of a command that needs no directory ------------------------------------------------

// A one-thread WebSocket client over TLS that answers every rlogin at once with the reply the
// gateway sends when it has no directory, and reads and drops every other message.
class QuickClient {
 public:
  QuickClient(int port, std::string token) : thread_([this, port, token] { run(port, token); }) {}
  ~QuickClient() { thread_.join(); }
  QuickClient(const QuickClient&) = delete;
  QuickClient& operator=(const QuickClient&) = delete;

  double cpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }

 private:
  void run(int port, const std::string& token) {
    namespace net = boost::asio;
    namespace websocket = boost::beast::websocket;
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.set_verify_mode(net::ssl::verify_none);
    websocket::stream<net::ssl::stream<net::ip::tcp::socket>> ws(io, tls);
    boost::system::error_code ec;
    ws.next_layer().next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) ws.next_layer().handshake(net::ssl::stream_base::client, ec);
    if (ec) return;
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) { r.set("X-Token", token); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/signal/connector", ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      const std::string text = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      const boost::json::value v = boost::json::parse(text, ec);
      const boost::json::object* o = ec ? nullptr : v.if_object();
      if (!o || !o->contains("rlogin")) continue;
      const std::int64_t id = o->contains("command") ? o->at("command").to_number<std::int64_t>() : 0;
      const std::string reply = boost::json::serialize(boost::json::object{{"command", id}, {"int", 1}, {"status", 1}});
      ws.text(true);
      ws.write(net::buffer(reply), ec);
      if (ec) return;
    }
  }

  std::thread thread_;
};

// ---- The floor: libldap used directly ------------------------------------------------------------

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};

// What a client keeps of an entry: its DN and every value of every attribute, read in one pass.
struct RawEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

RawEntry readRawEntry(LDAP* ld, LDAPMessage* e) {
  RawEntry out;
  BerElement* ber = nullptr;
  berval dn{};
  if (ldap_get_dn_ber(ld, e, &ber, &dn) != LDAP_SUCCESS) {
    if (ber) ber_free(ber, 0);
    return out;
  }
  out.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
  for (;;) {
    berval name{};
    berval* values = nullptr;
    if (ldap_get_attribute_ber(ld, e, ber, &name, &values) != LDAP_SUCCESS || !name.bv_val) break;
    auto& a = out.attributes.emplace_back(std::string(name.bv_val, name.bv_len), std::vector<std::string>{});
    for (berval* v = values; v && v->bv_val; ++v) a.second.emplace_back(v->bv_val, v->bv_len);
    ber_memfree(values);
  }
  ber_free(ber, 0);
  return out;
}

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
  int send(const std::string& base, int deref, const std::string& filter, const std::vector<std::string>& attrs) {
    ldap_set_option(ld, LDAP_OPT_DEREF, &deref);
    std::vector<char*> a;
    for (const std::string& s : attrs) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    timeval limit{10, 0};
    int msgid = -1;
    ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), a.data(), 0, nullptr, nullptr, &limit, 0,
                    &msgid);
    return msgid;
  }
  // One search, every entry read whole, as the gateway reads it.
  std::vector<RawEntry> search(const std::string& base, int deref, const std::string& filter,
                               const std::vector<std::string>& attrs) {
    std::vector<RawEntry> entries;
    const int msgid = send(base, deref, filter, attrs);
    for (;;) {
      LDAPMessage* msg = nullptr;
      if (ldap_result(ld, msgid, LDAP_MSG_ONE, nullptr, &msg) <= 0) break;
      const int type = ldap_msgtype(msg);
      if (type == LDAP_RES_SEARCH_ENTRY) entries.push_back(readRawEntry(ld, msg));
      ldap_msgfree(msg);
      if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE) break;
    }
    return entries;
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

// `count` operations over `threads` threads, each with its own bound connection; time and CPU
// from the moment all are bound.
template <class Op>
Figures floorRun(const t::Slapd& slapd, int count, int threads, Op op) {
  Figures f;
  f.count = count;
  std::mutex m;
  std::atomic<int> next{0};
  std::latch bound(threads + 1);
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&] {
      Ldap shared(slapd.Url());
      shared.bind(t::Slapd::kServiceDN, t::Slapd::kServicePassword);
      const double cpu0 = threadCpuSeconds();
      bound.arrive_and_wait();
      std::vector<double> mine;
      for (int i; (i = next++) < count;) {
        const auto t0 = Clock::now();
        op(shared, i);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      const double cpu = threadCpuSeconds() - cpu0;
      std::lock_guard lock(m);
      f.latenciesMs.insert(f.latenciesMs.end(), mine.begin(), mine.end());
      f.cpuSeconds += cpu;
    });
  }
  bound.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& th : pool) th.join();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void floorLogin(const t::Slapd& slapd, Ldap& shared, int i) {
  const int u = (i * 7919) % kUsers;
  const auto entries =
      shared.search(t::Slapd::kSuffix, LDAP_DEREF_ALWAYS, loginFilter("bench" + std::to_string(u)), {"dn"});
  if (entries.size() != 1) return;
  Ldap own(slapd.Url());
  own.bind(entries[0].dn, password(u));
}

void floorExpand(Ldap& c, const std::string& dn, std::set<std::string>& path) {
  for (const RawEntry& e : c.search(dn, LDAP_DEREF_ALWAYS, kMemberFilter, kUserAttrs)) {
    for (const auto& [name, values] : e.attributes) {
      if (name != "member") continue;
      for (const std::string& m : values) {
        std::string key = m;
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        if (!path.insert(key).second) continue;
        floorExpand(c, m, path);
        path.erase(key);
      }
    }
  }
}

// The group listing with `inFlight` searches outstanding on one connection, one thread reading
// and decoding every answer: what any client of one shared connection can reach at most.
Figures oneConnectionGroups(const t::Slapd& slapd, int count, int inFlight) {
  Figures f;
  f.count = count;
  Ldap c(slapd.Url());
  c.bind(t::Slapd::kServiceDN, t::Slapd::kServicePassword);
  std::map<int, std::pair<Clock::time_point, std::vector<RawEntry>>> open;
  int sent = 0, done = 0;
  const double cpu0 = threadCpuSeconds();
  const auto start = Clock::now();
  auto send = [&] {
    ++sent;
    open[c.send(t::Slapd::kSuffix, LDAP_DEREF_NEVER, kGroupFilter, kGroupAttrs)].first = Clock::now();
  };
  while (sent < std::min(count, inFlight)) send();
  while (done < count) {
    LDAPMessage* msg = nullptr;
    if (ldap_result(c.ld, LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &msg) <= 0) break;
    const auto it = open.find(ldap_msgid(msg));
    const int type = ldap_msgtype(msg);
    if (it != open.end() && type == LDAP_RES_SEARCH_ENTRY) it->second.second.push_back(readRawEntry(c.ld, msg));
    ldap_msgfree(msg);
    if (it == open.end() || type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE) continue;
    f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second.first).count());
    open.erase(it);
    ++done;
    if (sent < count) send();
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = threadCpuSeconds() - cpu0;
  return f;
}

// ---- The gateways measured ------------------------------------------------------------------------

std::string configFor(const t::WsServer& ws, const std::string& ldapUrl) {
  return boost::json::serialize(boost::json::object{
      {"server", {{"host", "127.0.0.1:" + std::to_string(ws.port())}, {"token", ws.token()}, {"secure", false}}},
      {"LDAP", {{"url", ldapUrl}, {"user", t::Slapd::kServiceDN}, {"password", t::Slapd::kServicePassword}}}});
}

// One gateway executable, run twice: with its directory, and with one that is not there (nothing
// listens on port 1) for the commands that need no directory; each copy on its own signaling server.
struct Gateway {
  t::WsServer ws, wsQuick;
  t::GatewayProcess process, quick;

  Gateway(const std::string& binary, const std::string& ldapUrl)
      : process(configFor(ws, ldapUrl), binary), quick(configFor(wsQuick, "ldap://127.0.0.1:1"), binary) {}
  // Starts both copies; false when either did not come up.
  bool start(const std::vector<std::string>& env) {
    process.Start({}, env);
    quick.Start({}, env);
    return ws.WaitConnections(1, 30s) && ws.PopMessage(30s) && process.WaitForLog("connected to '", 30s) &&
           wsQuick.WaitConnections(1, 30s) && wsQuick.PopMessage(30s);
  }
  void stop() {
    process.Signal(SIGTERM);
    quick.Signal(SIGTERM);
  }
  pid_t pid() const { return process.pid(); }
  pid_t quickPid() const { return quick.pid(); }
};

// ---- Rounds and the table ----------------------------------------------------------------------------

struct Series {
  const char* name;
  const char* target;
  bool byTime;  // one long command: compare wall times (gateway / floor), lower is better
  std::function<Figures(Gateway&)> gateway;
  std::function<Figures()> floor;
  std::vector<Figures> gw = {}, fl = {}, ot = {};  // ot: the other gateway's, when there is one

  // Round `r`: with one gateway, gateway and floor take turns going first; with two, the three
  // sides go in an order that turns by one each round.
  void round(int r, Gateway& built, Gateway* other) {
    if (!other) {
      if (r % 2 == 0) {
        gw.push_back(gateway(built));
        fl.push_back(floor());
      } else {
        fl.push_back(floor());
        gw.push_back(gateway(built));
      }
      return;
    }
    for (int k = 0; k < 3; ++k) {
      switch ((r + k) % 3) {
        case 0: gw.push_back(gateway(built)); break;
        case 1: ot.push_back(gateway(*other)); break;
        default: fl.push_back(floor()); break;
      }
    }
  }
  template <class F>
  std::vector<double> each(std::vector<Figures>& side, F f) {
    std::vector<double> out;
    for (Figures& x : side) out.push_back(f(x));
    return out;
  }
  // Per round, `a` against `b`: the ratio of rates, or of wall times for a row by time.
  std::vector<double> ratios(const std::vector<Figures>& a, const std::vector<Figures>& b) const {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      out.push_back(byTime ? a[i].seconds / b[i].seconds : a[i].perSecond() / b[i].perSecond());
    }
    return out;
  }
  double rate(const Figures& x) const { return byTime ? x.seconds * 1000 : x.perSecond(); }
  const char* unit() const { return byTime ? "ms" : "/s"; }
  void print() {
    const std::vector<double> r = ratios(gw, fl);
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    const auto p50 = [](Figures& x) { return x.percentile(0.5); };
    const auto p99 = [](Figures& x) { return x.percentile(0.99); };
    const auto cpu = [](Figures& x) { return x.cpuPerCommandUs(); };
    const auto rates = [&](Figures& x) { return rate(x); };
    std::printf("%-26s %9.0f%s %9.0f%s %5.2f (%4.2f-%4.2f) %7.2f %7.2f %7.2f %7.2f %8.1f %8.1f   %s\n", name,
                median(each(gw, rates)), unit(), median(each(fl, rates)), unit(), median(r), *lo, *hi,
                median(each(gw, p50)), median(each(gw, p99)), median(each(fl, p50)), median(each(fl, p99)),
                median(each(gw, cpu)), median(each(fl, cpu)), target);
  }
  // Both gateways beside the floor: rate, ratio to the floor (range), CPU per command each.
  void printBoth() {
    const auto cpu = [](Figures& x) { return x.cpuPerCommandUs(); };
    const auto rates = [&](Figures& x) { return rate(x); };
    const auto side = [&](std::vector<Figures>& x) {
      const std::vector<double> r = ratios(x, fl);
      const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
      std::printf(" %9.0f%s %5.2f (%4.2f-%4.2f) %9.1f  |", median(each(x, rates)), unit(), median(r), *lo, *hi,
                  median(each(x, cpu)));
    };
    std::printf("%-26s", name);
    side(gw);
    side(ot);
    std::printf(" %9.0f%s %9.1f  | %6.2f   %s\n", median(each(fl, rates)), unit(), median(each(fl, cpu)),
                median(ratios(ot, gw)), target);
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const bool hold = argc > 3 && std::string(argv[1]) == "--hold";
  const int rounds = argc > 1 && !hold ? std::max(1, std::atoi(argv[1])) : kRounds;
  t::SlapdOptions options;
  options.extraLdif = generateLdif();
  t::Slapd slapd(options);
  if (!slapd.Start()) {
    std::fprintf(stderr, "slapd: %s\n", slapd.error().c_str());
    return 1;
  }
  Gateway built(t::GatewayBinary(), slapd.Url());
  const char* otherBinary = std::getenv("BENCH_OTHER_GATEWAY");
  std::unique_ptr<Gateway> other;
  if (otherBinary && *otherBinary) other = std::make_unique<Gateway>(otherBinary, slapd.Url());
  t::WsServer wsFloor;
  std::vector<std::string> gatewayEnv;
  if (const char* extra = std::getenv("BENCH_GATEWAY_ENV")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) gatewayEnv.push_back(w);
  }
  if (!built.start(gatewayEnv) || (other && !other->start(gatewayEnv))) {
    std::fprintf(stderr, "the gateways did not come up\n");
    return 1;
  }
  QuickClient quickFloor(wsFloor.port(), wsFloor.token());
  if (!wsFloor.WaitConnections(1, 30s)) {
    wsFloor.Drop();
    std::fprintf(stderr, "the quick client did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const Resident idle = resident(built.pid());
  const Resident otherIdle = other ? resident(other->pid()) : Resident{};
  const pid_t gwPid = built.pid(), gwQuick = built.quickPid();

  Series series[] = {
      {"rlogin x2000 (32)", ">= 1.0x floor", false,
       [](Gateway& g) { return drive(g.ws, g.pid(), kLogins, kInFlight, loginCmd); },
       [&] { return floorRun(slapd, kLogins, kInFlight, [&](Ldap& c, int i) { floorLogin(slapd, c, i); }); }},
      {"rgroups x300 (32)", ">= 0.5x floor", false,
       [](Gateway& g) { return drive(g.ws, g.pid(), kGroupLists, kInFlight, groupsCmd); },
       [&] {
         return floorRun(slapd, kGroupLists, kInFlight, [](Ldap& c, int) {
           c.search(t::Slapd::kSuffix, LDAP_DEREF_NEVER, kGroupFilter, kGroupAttrs);
         });
       }},
      {"rgroups x300 vs 1 raw conn", "floor on one connection", false,
       [](Gateway& g) { return drive(g.ws, g.pid(), kGroupLists, kInFlight, groupsCmd); },
       [&] { return oneConnectionGroups(slapd, kGroupLists, kInFlight); }},
      {"rgroupusers BG-0 (1)", "<= 0.7x floor", true,
       [](Gateway& g) { return drive(g.ws, g.pid(), 1, 1, groupUsersCmd); },
       [&] {
         return floorRun(slapd, 1, 1, [](Ldap& c, int) {
           std::set<std::string> path{"cn=bg-0,ou=benchgroups,dc=unit,dc=test"};
           floorExpand(c, groupDN(0), path);
         });
       }},
      {"no directory x5000 (32)", ">= 15000/s, <= 60 us", false,
       [](Gateway& g) { return drive(g.wsQuick, g.quickPid(), kQuickCommands, kInFlight, unknownLoginCmd); },
       [&] {
         const double cpu0 = quickFloor.cpuSeconds();
         Figures f = drive(wsFloor, getpid(), kQuickCommands, kInFlight, unknownLoginCmd);
         f.cpuSeconds = quickFloor.cpuSeconds() - cpu0;
         return f;
       }},
      {"no command x10000 (all)", "", false,
       [](Gateway& g) {
         return driveDropped(g.wsQuick, kDropped, [&] { return processCpuSeconds(g.quickPid()); });
       },
       [&] { return driveDropped(wsFloor, kDropped, [&] { return quickFloor.cpuSeconds(); }); }},
      {"lone rlogin x200 (1)", "", false,
       [](Gateway& g) { return drive(g.ws, g.pid(), kLone, 1, unknownLoginCmd); },
       [&] {
         return floorRun(slapd, kLone, 1, [](Ldap& c, int i) {
           c.search(t::Slapd::kSuffix, LDAP_DEREF_ALWAYS, loginFilter("nobody" + std::to_string(i)), {"dn"});
         });
       }},
  };

  if (hold) {
    for (Series& s : series) {
      if (s.name != std::string(argv[2])) continue;
      std::printf("gateway pid %d (no directory: %d)\n", gwPid, gwQuick);
      std::fflush(stdout);
      const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
      int n = 0;
      for (; Clock::now() < end; ++n) s.gw.push_back(s.gateway(built));
      const double rate = median(s.each(s.gw, [](Figures& x) { return x.perSecond(); }));
      std::printf("%d runs, median %.0f/s, %.0f us CPU/cmd\n", n, rate,
                  median(s.each(s.gw, [](Figures& x) { return x.cpuPerCommandUs(); })));
      std::fflush(stdout);
      std::this_thread::sleep_for(gw::sync::kTaskThreadLinger + 2s);
      std::printf("idle after: %s\n", resident(gwPid).text().c_str());
    }
    built.stop();
    if (other) other->stop();
    wsFloor.Drop();
    return 0;
  }

  const auto wall0 = Clock::now();
  for (Series& s : series) {  // warm-up, not counted
    s.gateway(built);
    if (other) s.gateway(*other);
    s.floor();
  }
  for (int r = 0; r < rounds; ++r) {
    for (Series& s : series) s.round(r, built, other.get());
  }
  const double roundsSeconds = std::chrono::duration<double>(Clock::now() - wall0).count();

  // Idle again once the task threads have lingered and ended.
  std::this_thread::sleep_for(gw::sync::kTaskThreadLinger + 2s);
  const Resident after = resident(gwPid);
  const Resident otherAfter = other ? resident(other->pid()) : Resident{};

  // Peak while one 128 MiB message is read (it is no command: dropped after the read). The peak
  // mark is cleared first so it tells this message alone; own pages are sampled meanwhile.
  constexpr double kBigMiB = 128;
  std::ofstream(std::string("/proc/") + std::to_string(gwPid) + "/clear_refs") << "5";
  std::atomic<bool> reading{true};
  long peakAnonKiB = 0;
  std::thread sampler([&] {
    while (reading) {
      peakAnonKiB = std::max(peakAnonKiB, procStatusKiB(gwPid, "RssAnon:"));
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto big0 = Clock::now();
  built.ws.SendBig(static_cast<std::uint64_t>(kBigMiB) << 20);
  drive(built.ws, gwPid, 1, 1, groupsCmd);
  const double bigSeconds = std::chrono::duration<double>(Clock::now() - big0).count();
  reading = false;
  sampler.join();
  const long peakKiB = procStatusKiB(gwPid, "VmHWM:");

  built.stop();
  if (other) other->stop();
  built.process.Wait(60s);
  built.quick.Wait(60s);
  if (other) {
    other->process.Wait(60s);
    other->quick.Wait(60s);
  }
  wsFloor.Drop();

  std::printf("e2e bench: %d users, %d groups four levels deep under BG-0, nproc %u, %d rounds (%.0f s)\n", kUsers,
              kGroups, std::thread::hardware_concurrency(), rounds, roundsSeconds);
  std::printf("medians over the rounds; ratio = gateway/floor per round (rate, or wall time for rgroupusers)\n");
  if (other) {
    std::printf("gateway: %s\nother:   %s\n", t::GatewayBinary().c_str(), otherBinary);
    std::printf("%-26s %-40s  | %-40s  | %-22s  | %6s\n", "", "gateway", "other", "floor", "other/");
    std::printf("%-26s %11s %17s %9s  | %11s %17s %9s  | %11s %9s  | %6s   %s\n", "", "rate", "ratio (range)",
                "CPU", "rate", "ratio (range)", "CPU", "rate", "CPU", "gw", "target");
    std::printf("%-26s %11s %17s %9s  | %11s %17s %9s  | %11s %9s  |\n", "", "", "", "us/cmd", "", "", "us/cmd", "",
                "us/cmd");
    for (Series& s : series) s.printBoth();
  } else {
    std::printf("%-26s %11s %11s %17s %7s %7s %7s %7s %8s %8s   %s\n", "", "gateway", "floor", "ratio (range)",
                "gw p50", "gw p99", "fl p50", "fl p99", "gw CPU", "fl CPU", "target");
    std::printf("%-26s %11s %11s %17s %7s %7s %7s %7s %8s %8s\n", "", "", "", "", "ms", "ms", "ms", "ms", "us/cmd",
                "us/cmd");
    for (Series& s : series) s.print();
  }
  std::printf("  rgroups floor: 32 connections, one search each at a time; vs 1 raw conn: one connection with 32\n"
              "  searches outstanding, one thread reading and decoding. no directory: rlogin to a gateway whose\n"
              "  directory is down (answered at once with status 1) vs a one-thread client that answers at once.\n"
              "  no command: messages with no command key (read, logged, dropped), then one reply.\n");
  std::printf("%-22s idle %s   target own <= 4 MiB\n", "resident memory", idle.text().c_str());
  std::printf("%-22s idle after the load %s\n", "", after.text().c_str());
  if (other) {
    std::printf("%-22s other: idle %s\n", "", otherIdle.text().c_str());
    std::printf("%-22s other: idle after the load %s\n", "", otherAfter.text().c_str());
  }
  std::printf("%-22s one %.0f MiB message (%.1f s): peak %.1f MiB = %.2fx, own pages peak %.1f MiB = %.2fx   target <= 1.2x\n",
              "", kBigMiB, bigSeconds, peakKiB / 1024.0, peakKiB / 1024.0 / kBigMiB, peakAnonKiB / 1024.0,
              peakAnonKiB / 1024.0 / kBigMiB);
  return 0;
}
