// The signaling link end to end in one process: a real TLS WebSocket server sends commands, the
// worker dispatches them to a real slapd, and the replies are checked byte for byte.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/socket/connection.h"
#include "common/sync/random.h"
#include "tests/signaling/signaling_env.h"

namespace gw::signaling {
namespace {

using namespace std::chrono_literals;

// The hello each new connection sends first, with the version the settings carry.
const std::string kHello = R"({"command":0,"config":{"version":"0.1.40"},"status":0})";
const std::string kAlice =
    R"({"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test","name":"Alice Archer","login":"alice@unit.test",)"
    R"("samlogin":"alice","email":"alice.archer@unit.test","expires":-11644473600,"status_control":512})";
const std::string kTeamLeads =
    R"({"dn":"CN=Team Leads,OU=Team,OU=Staff,DC=unit,DC=test","name":"Team Leads","type":"top"})";

// Groups reply holding Team Leads alone, the result whenever the filter setting is "cn=Team
// Leads".
std::string groupsReply(long id) { return R"({"":[)" + kTeamLeads + R"(],"command":)" + std::to_string(id) + R"(,"status":0})"; }
// Reply to a refused login: int 1 with status 1, under the given command id.
std::string loginRefused(long id) { return R"({"command":)" + std::to_string(id) + R"(,"int":1,"status":1})"; }

TEST_F(SignalingTest, RepliesByteForByte) {
  EXPECT_EQ(startAll(), kHello);
  struct Case {
    const char* name;
    std::string filter;  // the "filter" setting while the command runs
    std::string command;
    std::string reply;
  } cases[] = {
      {"one group", "cn=Team Leads", R"({"command":17,"rgroups":{}})", groupsReply(17)},
      {"no group found", "cn=nothing-here", R"({"command":17,"rgroups":{}})", R"({"command":17,"status":0})"},
      {"group search failed", "   ", R"({"command":17,"rgroups":{}})", R"({"command":17,"status":2})"},
      {"no active user", "", R"({"command":18,"rgroupusers":{"dn":"CN=WS01,OU=Staff,DC=unit,DC=test"}})",
       R"({"":null,"command":18,"status":0})"},
      {"user search failed", "", R"({"command":18,"rgroupusers":{"dn":"CN=Nobody,DC=unit,DC=test"}})",
       R"({"":null,"command":18,"status":1})"},
      {"one user", "", R"({"command":18,"rgroupusers":{"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"}})",
       R"({"":[)" + kAlice + R"(],"command":18,"status":0})"},
      {"login accepted", "", R"({"command":19,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"}})",
       R"({"command":19,"int":0,"status":0})"},
      {"login refused", "", R"({"command":19,"rlogin":{"login":"alice","password":"wrong-Pass-9"}})", loginRefused(19)},
  };
  for (const Case& c : cases) {
    config::Configuration s = settings();
    // Each case sets the filter before its command is sent: blanks make the group search fail with
    // status 2, while a filter matching nothing gives a reply with no "" key at all.
    s.LDAP.Filter = c.filter;
    config::SetForTest(s);
    // ask sends one command and takes the next message, so each reply must arrive before the next
    // case starts.
    EXPECT_EQ(ask(c.command), c.reply) << c.name;
  }
  // Send lines name the payload key, empty for lists, and the command id.
  EXPECT_TRUE(waitLine("Signaling", "INFO send message '' #17 [0]"));
  EXPECT_TRUE(waitLine("Signaling", "INFO send message 'int' #19 [0]"));
  EXPECT_TRUE(waitLine("Signaling", "INFO send message 'config' #0 [0]"));
}

// Each message is followed by a sentinel command; what came back before it, and the log lines the
// message wrote, are what the dispatcher made of the message.
TEST_F(SignalingTest, DispatchRules) {
  config::Configuration s = settings();
  // With this filter any groups request answers with Team Leads alone, so groupsReply fits every
  // id.
  s.LDAP.Filter = "cn=Team Leads";
  config::SetForTest(s);
  EXPECT_EQ(startAll(), kHello);

  // Counting the outer object, deep9999 gives 10000 levels, which is accepted, and deep10000 gives
  // 10001, which is dropped.
  const std::string deep9999 = std::string(9999, '[') + std::string(9999, ']');
  const std::string deep10000 = std::string(10000, '[') + std::string(10000, ']');
  // A login that is always refused, so its reply shows which command id the dispatcher settled on:
  // a fraction, exponent, string, true or a value past 2^63-1 logs a parse warning and runs as
  // command 0, while integers past 2^53 keep every digit.
  const std::string unknownLogin = R"("rlogin":{"login":"nobody-here","password":"x"})";
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> replies;  // in any order
    std::vector<std::string> log;      // the Signaling lines it writes, before the replies' lines
  } cases[] = {
      {"false counts", R"({"command":21,"rgroups":false})", {groupsReply(21)}, {"INFO get message #21"}},
      {"0 counts", R"({"command":21,"rgroups":0})", {groupsReply(21)}, {"INFO get message #21"}},
      {"empty text counts", R"({"command":21,"rgroups":""})", {groupsReply(21)}, {"INFO get message #21"}},
      {"empty array counts", R"({"command":21,"rgroups":[]})", {groupsReply(21)}, {"INFO get message #21"}},
      {"null is absent", R"({"command":22,"rgroups":null})", {}, {"INFO get message #22"}},
      {"last occurrence decides", R"({"command":22,"rgroups":{},"rgroups":null})", {}, {"INFO get message #22"}},
      {"first key wins", R"({"command":23,"rlogin":{},"rgroups":{}})", {groupsReply(23)}, {"INFO get message #23"}},
      // The keys are tried in one order, rgroups, rgroupusers, rlogin, wherever they stand.
      {"rgroups before rgroupusers",
       R"({"command":32,"rgroupusers":{"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"},"rgroups":{}})",
       {groupsReply(32)}, {"INFO get message #32"}},
      {"rgroupusers before rlogin",
       R"({"command":33,"rlogin":{"login":"nobody-here","password":"x"},"rgroupusers":{"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"}})",
       {R"({"":[)" + kAlice + R"(],"command":33,"status":0})"}, {"INFO get message #33"}},
      {"key case counts", R"({"command":24,"RGroups":{},"RLOGIN":{}})", {}, {"INFO get message #24"}},
      {"escaped key counts", R"({"command":30,"\u0072groups":{}})", {groupsReply(30)}, {"INFO get message #30"}},
      {"record keys ignore case",
       R"({"Command":25,"rgroupusers":{"DN":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"}})",
       {R"({"":[)" + kAlice + R"(],"command":25,"status":0})"},
       {"INFO get message #25"}},
      {"bare null", "null", {}, {"INFO get message #0"}},
      {"empty message", "", {}, {}},
      {"array", R"([{"command":26,"rgroups":{}}])", {}, {}},
      {"number", "5", {}, {}},
      {"text", R"("rgroups")", {}, {}},
      {"not json", "rgroups please", {}, {}},
      {"trailing text", R"({"command":26,"rgroups":{}} x)", {}, {}},
      {"number beyond float64", R"({"command":26,"rgroups":{},"n":[1e999]})", {}, {}},
      {"10001 levels", R"({"command":26,"rgroups":{},"d":)" + deep10000 + "}", {}, {}},
      {"10000 levels", R"({"command":27,"rgroups":{},"d":)" + deep9999 + "}", {groupsReply(27)}, {"INFO get message #27"}},
      {"fraction", R"({"command":17.5,)" + unknownLogin + "}", {loginRefused(0)},
       {"WARN failed to parse json", "INFO get message #0"}},
      {"exponent", R"({"command":1e3,)" + unknownLogin + "}", {loginRefused(0)},
       {"WARN failed to parse json", "INFO get message #0"}},
      {"string", R"({"command":"17",)" + unknownLogin + "}", {loginRefused(0)},
       {"WARN failed to parse json", "INFO get message #0"}},
      {"true", R"({"command":true,)" + unknownLogin + "}", {loginRefused(0)},
       {"WARN failed to parse json", "INFO get message #0"}},
      {"beyond int64", R"({"command":9223372036854775808,)" + unknownLogin + "}", {loginRefused(0)},
       {"WARN failed to parse json", "INFO get message #0"}},
      {"negative", R"({"command":-5,)" + unknownLogin + "}", {loginRefused(-5)}, {"INFO get message #-5"}},
      {"beyond 2^53", R"({"command":9007199254740993,)" + unknownLogin + "}", {loginRefused(9007199254740993)},
       {"INFO get message #9007199254740993"}},
      {"request of wrong type", R"({"command":31,"rgroupusers":true})", {R"({"":null,"command":31,"status":1})"},
       {"INFO get message #31", "WARN failed to parse json"}},
  };
  // Sentinel ids start at 1001 and rise each case, so a reply to an earlier sentinel can never end
  // a later case.
  long sentinel = 1000;
  // Across the cases a request key counts with any value but null, a repeated key takes its last
  // value, rgroups beats rgroupusers beats rlogin, request keys match case exactly while record
  // keys do not, a bare null runs as command 0, and any other non-object, bad JSON, trailing text,
  // out-of-range number or too deep nesting is dropped with no reply and no line.
  for (const Case& c : cases) {
    // Log lines written before this case are skipped when its own lines are collected.
    const size_t before = lines("Signaling").size();
    ++sentinel;
    server().SendText(c.message);
    // Each sentinel is an unknown login, so its reply is known in advance: loginRefused(sentinel).
    server().SendText(R"({"command":)" + std::to_string(sentinel) + "," + unknownLogin + "}");
    std::vector<std::string> got;
    for (;;) {
      // A missing sentinel reply within 10 s fails the case; everything that came before it
      // belongs to the message.
      std::optional<std::string> m = server().PopMessage(10s);
      ASSERT_TRUE(m) << c.name << ": no reply to the sentinel";
      if (*m == loginRefused(sentinel)) break;
      got.push_back(*m);
    }
    // A reply to the message may still be on its way after the sentinel's.
    while (got.size() < c.replies.size()) {
      std::optional<std::string> m = server().PopMessage(10s);
      if (!m) break;
      got.push_back(*m);
    }
    if (c.replies.empty()) {
      // A case that expects nothing still waits 300 ms so a stray late reply is caught.
      if (std::optional<std::string> late = server().PopMessage(300ms)) got.push_back(*late);
    }
    std::vector<std::string> want = c.replies;
    // Replies may arrive in any order, so both sides are sorted before comparing.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;

    // Every reply has been sent, so the message's own lines are all written by now.
    const std::vector<std::string> all = lines("Signaling");
    std::vector<std::string> own;
    for (size_t i = before; i < all.size(); ++i) {
      // The sentinel's get line and every send line are skipped, and parse warnings are cut to
      // their prefix so their detail does not matter.
      if (all[i] == "INFO get message #" + std::to_string(sentinel)) continue;
      if (all[i].rfind("INFO send message", 0) == 0) continue;
      own.push_back(all[i].rfind("WARN failed to parse json", 0) == 0 ? "WARN failed to parse json" : all[i]);
    }
    EXPECT_EQ(own, c.log) << c.name;
  }
}

TEST_F(SignalingTest, ManyCommandsInFlightAllAnswered) {
  startAll();
  // 200 commands go out before any reply is read, alternating logins and user lookups; each reply
  // embeds its id, so the set of replies must match exactly.
  constexpr int kCommands = 200;
  std::set<std::string> want;
  for (int i = 0; i < kCommands; ++i) {
    const int id = 5000 + i;
    if (i % 2 == 0) {
      server().SendText(R"({"command":)" + std::to_string(id) +
                        R"(,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"}})");
      want.insert(R"({"command":)" + std::to_string(id) + R"(,"int":0,"status":0})");
    } else {
      server().SendText(R"({"command":)" + std::to_string(id) +
                        R"(,"rgroupusers":{"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"}})");
      want.insert(R"({"":[)" + kAlice + R"(],"command":)" + std::to_string(id) + R"(,"status":0})");
    }
  }
  std::set<std::string> got;
  for (int i = 0; i < kCommands; ++i) {
    // Each reply may take up to 60 s; a duplicate reply would leave the set short of want.
    std::optional<std::string> m = server().PopMessage(60s);
    ASSERT_TRUE(m) << "replies so far: " << got.size();
    got.insert(*m);
  }
  EXPECT_EQ(got, want);
}

TEST_F(SignalingTest, HelloCarriesTheConfiguredVersionAndHostIsDialledAsWritten) {
  config::Configuration s = settings();
  s.Version = "9.9.9-test";
  config::SetForTest(s);
  EXPECT_EQ(startAll(), R"({"command":0,"config":{"version":"9.9.9-test"},"status":0})");
  const std::string host = s.Server.Host;
  EXPECT_TRUE(waitLine("Signaling", "INFO connected to signaling server " + host));
  // The worker dials the path /signal/connector with Host as written in the settings, address and
  // port, and the token in X-Token.
  EXPECT_EQ(server().RequestTarget(), "/signal/connector");
  bool sawHost = false, sawToken = false;
  for (const auto& [name, value] : server().RequestFields()) {
    if (name == "Host") sawHost = value == host;
    // If a field name repeats, its last value decides.
    if (name == "X-Token") sawToken = value == server().token();
  }
  EXPECT_TRUE(sawHost);
  EXPECT_TRUE(sawToken);
}

TEST_F(SignalingTest, SecureSettingReachesTheDial) {
  // The fixture's certificate is self-signed: verification refuses it.
  config::Configuration s = settings();
  s.Server.Secure = true;
  config::SetForTest(s);
  startSignalingOnly();
  // The failed dial is logged with the host, and the server never counts a connection.
  EXPECT_TRUE(waitLine("Signaling", "ERROR failed to connect to signaling server " + s.Server.Host));
  EXPECT_EQ(server().Connections(), 0);
}

TEST_F(SignalingTest, RedialsAfterAnEndedConnectionWithOneHelloEach) {
  EXPECT_EQ(startAll(), kHello);
  const auto dropped = std::chrono::steady_clock::now();
  server().Drop();
  // Drop ends the connection from the server side; the worker must dial again within 40 s.
  ASSERT_TRUE(server().WaitConnections(2, 40s));
  const auto waited = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 31s);
  EXPECT_EQ(server().PopMessage().value_or(""), kHello);
  EXPECT_EQ(ask(R"({"command":40,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"}})"),
            R"({"command":40,"int":0,"status":0})");
  // Nothing follows the login reply within 300 ms: the redial sent exactly one hello.
  EXPECT_FALSE(server().PopMessage(300ms).has_value()) << "a second hello";
  const std::vector<std::string> sig = lines("Signaling");
  // The drop is logged as exactly one socket error.
  EXPECT_EQ(std::count(sig.begin(), sig.end(), "ERROR socket error"), 1);
}

TEST(RandomWait, WholeSecondsFromFiveToTwentyNineAllOccur) {
  std::set<long> seen;
  for (int i = 0; i < 5000; ++i) {
    const long s = sync::RandomWait().count();
    ASSERT_GE(s, 5);
    ASSERT_LE(s, 29);
    seen.insert(s);
  }
  // Every whole second from 5 to 29, 25 values, must show up in 5000 draws, and none outside that
  // range.
  EXPECT_EQ(seen.size(), 25u);
}

// Stop ends the worker in bounded time wherever it is, with "stopped" as its last line.
TEST_F(SignalingTest, StopWhileReading) {
  startAll();
  const auto t0 = std::chrono::steady_clock::now();
  // The worker is blocked reading; stopping must end that read within 5 s.
  stopSignalingOnly();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  const std::vector<std::string> sig = lines("Signaling");
  ASSERT_GE(sig.size(), 2u);
  // The cut-off read shows as a socket error just before the stop line.
  EXPECT_EQ(sig[sig.size() - 2], "ERROR socket error");
  EXPECT_EQ(sig.back(), "INFO stopped");
  // Stop has joined the worker: nothing can dial any more.
  EXPECT_EQ(server().Connections(), 1) << "no dial after the stop";
}

TEST_F(SignalingTest, StopWhileWaitingBetweenCycles) {
  // Refuse fails every upgrade, so the worker ends up waiting between dial attempts when the stop
  // comes.
  server().SetUpgrade(testing::WsServer::Upgrade::Refuse);
  startSignalingOnly();
  ASSERT_TRUE(waitLine("Signaling", "ERROR failed to connect to signaling server " + settings().Server.Host));
  const auto t0 = std::chrono::steady_clock::now();
  stopSignalingOnly();
  // Stop must return within 2 s even though the worker is waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  const std::vector<std::string> sig = lines("Signaling");
  ASSERT_GE(sig.size(), 2u);
  EXPECT_EQ(sig[sig.size() - 2], "ERROR failed to connect to signaling server " + settings().Server.Host);
  EXPECT_EQ(sig.back(), "INFO stopped");
}

TEST_F(SignalingTest, StopDuringAFailingDialReturnsWhenTheDialGivesUp) {
  constexpr auto kDialBound = 2s;
  // Caps the dial at 2 s; Silent leaves the upgrade unanswered, so the dial can end only when that
  // cap runs out.
  socket::SetDialTimeoutForTest(kDialBound);
  server().SetUpgrade(testing::WsServer::Upgrade::Silent);
  startSignalingOnly();
  // The server has the opening request: the dial is under way and holds the wrapper.
  ASSERT_TRUE(server().WaitRequests(1));
  const auto t0 = std::chrono::steady_clock::now();
  stopSignalingOnly();
  // Stop may wait for the dial to give up, but no longer than the cap plus 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kDialBound + 5s);
  const std::vector<std::string> sig = lines("Signaling");
  ASSERT_GE(sig.size(), 2u);
  EXPECT_EQ(sig[sig.size() - 2], "ERROR failed to connect to signaling server " + settings().Server.Host);
  EXPECT_EQ(sig.back(), "INFO stopped");
}

// A reader waiting for room in the task pool, behind a task that holds all of the 256 MiB that
// tasks may hold together, is let go by the stop: the command it holds is dropped, and Stop
// returns. The task holds its bytes until the test lets it end, so only the stop can free the
// reader in time.
TEST_F(SignalingTest, StopReleasesAReaderWaitingForRoom) {
  startSignalingOnly();
  ASSERT_TRUE(waitLine("Signaling", "INFO connected to signaling server " + settings().Server.Host));
  std::promise<void> release;
  // A task that books the whole 256 MiB (256 << 20 bytes) pool budget and blocks until released,
  // leaving no room for the reader's command.
  sync::Go([held = release.get_future().share()] { held.wait(); }, std::size_t{256} << 20);
  server().SendText(R"({"command":31,"rgroupusers":{"dn":"CN=Alice Archer,OU=Staff,DC=unit,DC=test"}})");
  // Logged before the command is handed to the pool.
  ASSERT_TRUE(waitLine("Signaling", "INFO get message #31"));
  // Stop runs on its own thread so the test can bound it with wait_for and still release the
  // blocking task if it hangs.
  std::future<void> stopped = std::async(std::launch::async, [&] { stopSignalingOnly(); });
  const bool prompt = stopped.wait_for(60s) == std::future_status::ready;
  // Released whatever the outcome, so the blocking task ends and stopped.get cannot wait forever.
  release.set_value();
  stopped.get();
  EXPECT_TRUE(prompt) << "the stop waited for room in the pool";
  // All pool tasks, the blocker included, must finish before the log is read.
  ASSERT_TRUE(sync::WaitIdle(30s));
  const std::vector<std::string> sig = lines("Signaling");
  ASSERT_GE(sig.size(), 2u);
  EXPECT_EQ(sig[sig.size() - 2], "ERROR socket error");
  EXPECT_EQ(sig.back(), "INFO stopped");
  // No send line for #31: the dropped command never ran.
  EXPECT_EQ(std::count(sig.begin(), sig.end(), "INFO send message '' #31 [0]"), 0) << "the command ran";
}

}  // namespace
}  // namespace gw::signaling
