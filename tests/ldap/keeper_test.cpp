// The shared connection's keeper: worker, Connect, Search's one reconnect, Stop.
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "tests/fixtures/relay.h"
#include "tests/fixtures/silent_server.h"
#include "tests/ldap/directory_env.h"

namespace gw::ldap {
namespace {

using testing::Slapd;

const std::string kNoConnection = "LDAP Result Code 200 \"Network Error\": ldap: no connection to the directory";
const std::string kClosed = "LDAP Result Code 200 \"Network Error\": ldap: connection closed";

SearchResult findAlice() { return Search(Slapd::kSuffix, 2, 0, "(sAMAccountName=alice)", {"sAMAccountName"}); }

using Keeper = DirectoryTest;

TEST_F(Keeper, InitWithoutUrlStartsNoWorkerAndStopStillReturns) {
  config::Configuration c = config::Get();
  c.LDAP.Url = "";
  config::SetForTest(c);
  Init();
  Stop();
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error("host setting not found"), info("stopped")}));
}

TEST_F(Keeper, WorkerConnectsAtOnceAndTakesTheStop) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  use(slapd);
  Init();
  ASSERT_TRUE(testing::WaitFor([] { return BaseDN() == "DC=unit,DC=test"; }, std::chrono::seconds(10)));
  Stop();
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd)), info("stopped")}));
  // Stop closed the connection but left it held, and after it nothing reconnects: a search fails
  // closed, without a line of Connect.
  EXPECT_TRUE(HeldConnectionClosedForTest());
  EXPECT_EQ(findAlice().error, kClosed);
  EXPECT_EQ(newLines(), std::vector<LogLine>{});
  // Started again, the next search reconnects by itself.
  Init();
  const SearchResult r = findAlice();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd))}));
}

TEST_F(Keeper, SlapdStoppedStartedAndStoppedAgain) {
  Slapd slapd;
  use(slapd);

  // Down: the dial fails, and a search without a connection fails at once without a reconnect.
  EXPECT_FALSE(Connect());
  std::vector<LogLine> lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message.rfind("connect error LDAP Result Code 200 \"Network Error\": Can't contact LDAP server", 0),
            0u)
      << lines[0];
  EXPECT_EQ(findAlice().error, kNoConnection);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error("search error " + kNoConnection)}));

  // Up: connected; the root entry gives the base DN.
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  EXPECT_TRUE(Connect());
  EXPECT_EQ(BaseDN(), "DC=unit,DC=test");
  EXPECT_TRUE(findAlice().ok());
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd))}));

  // Restarted: the first search fails on the closed connection, reconnects once and succeeds;
  // the caller sees only the success.
  slapd.Stop();
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  const SearchResult again = findAlice();
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd))}));

  // Down again: the reconnect fails, and the repeat's no-connection error is returned unlogged.
  slapd.Stop();
  EXPECT_EQ(findAlice().error, kNoConnection);
  lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("connect error ", 0), 0u) << lines[0];
  // A failed dial leaves the base DN as it was.
  EXPECT_EQ(BaseDN(), "DC=unit,DC=test");
}

TEST_F(Keeper, RefusedBindLeavesAClosedConnectionThatTheNextSearchRetries) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  config::Configuration c = settings(slapd);
  c.LDAP.Password = "wrong-Pass-9";
  config::SetForTest(c);
  EXPECT_FALSE(Connect());
  const std::string refused = "bind error LDAP Result Code 49 \"Invalid Credentials\": ";
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error(refused)}));
  EXPECT_EQ(BaseDN(), "");
  // The reconnect's bind fails too and closes its own connection: the repeat fails closed.
  EXPECT_EQ(findAlice().error, kClosed);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error(refused)}));

  c.LDAP.Password = "";
  config::SetForTest(c);
  EXPECT_FALSE(Connect());
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error(
                            "bind error LDAP Result Code 206 \"Empty password not allowed by the client\": ldap: "
                            "empty password not allowed by the client")}));
}

TEST_F(Keeper, RootEntryWithoutNamingContextLeavesTheBaseEmpty) {
  testing::SlapdOptions o;
  o.rootNamingContext = false;
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  use(slapd);
  EXPECT_TRUE(Connect());
  EXPECT_EQ(BaseDN(), "");
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info("connected to '" + slapd.Url() + "' as '" + Slapd::kServiceDN +
                                                   "' base: ''")}));
}

TEST_F(Keeper, LdapsVerifiesTheCertificateOnlyWhenSecure) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  config::Configuration c = settings(slapd);
  c.LDAP.Url = slapd.TlsUrl();
  config::SetForTest(c);
  EXPECT_FALSE(Connect());
  std::vector<LogLine> lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("connect error LDAP Result Code 200 \"Network Error\": TLS handshake failed", 0), 0u)
      << lines[0];

  c.LDAP.Secure = false;
  config::SetForTest(c);
  EXPECT_TRUE(Connect());
  EXPECT_TRUE(findAlice().ok());
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info("connected to '" + slapd.TlsUrl() + "' as '" + Slapd::kServiceDN +
                                                   "' base: 'DC=unit,DC=test'")}));
}

TEST_F(Keeper, ConnectionTheDirectoryDroppedWhileIdleIsReplacedUnseen) {
  testing::SlapdOptions o;
  o.idleTimeoutSeconds = 2;
  o.accessLog = true;
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  use(slapd);
  ASSERT_TRUE(Connect());
  newLines();
  // Wait until slapd has dropped the idle connection (it says so in its log) and the drop has
  // been seen, as it has been long before the next command after an idle period.
  ASSERT_TRUE(testing::WaitFor([&] { return slapd.AccessLog().find("closed (idletimeout)") != std::string::npos; },
                               std::chrono::seconds(20)));
  ASSERT_TRUE(testing::WaitFor(HeldConnectionClosedForTest, std::chrono::seconds(5)));
  const auto [groups, status] = GetGroups();
  EXPECT_EQ(status, StatusOk);
  EXPECT_TRUE(groups.has_value());
  EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd))}));
}

// After a quiet period every command of the first burst finds the connection closed at once: one
// of them reconnects, the others repeat on its new connection instead of replacing it again.
TEST_F(Keeper, BurstAfterTheIdleCloseReconnectsOnce) {
  testing::SlapdOptions o;
  o.idleTimeoutSeconds = 1;
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  use(slapd);
  ASSERT_TRUE(Connect());
  newLines();
  constexpr int kRounds = 4, kCommands = 16;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(testing::WaitFor(HeldConnectionClosedForTest, std::chrono::seconds(20))) << "round " << round;
    std::latch start(kCommands);
    std::atomic<int> good{0};
    std::vector<std::string> failures(kCommands);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kCommands; ++t) {
      tasks.emplace_back([&, t] {
        start.arrive_and_wait();
        const SearchResult r = findAlice();
        if (r.ok() && r.entries.size() == 1) {
          ++good;
        } else {
          failures[t] = r.error;
        }
      });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(good, kCommands) << "round " << round << ": " << ::testing::PrintToString(failures);
    EXPECT_EQ(newLines(), (std::vector<LogLine>{info(connected(slapd))})) << "round " << round;
  }
}

// Settings pointing at `url` with the service account.
config::Configuration silentSettings(const std::string& url) {
  config::Configuration c = config::Get();
  c.LDAP.Url = url;
  c.LDAP.User = Slapd::kServiceDN;
  c.LDAP.Password = Slapd::kServicePassword;
  return c;
}

TEST_F(Keeper, SilentDirectoryCannotHoldTheLockForever) {
  testing::SilentServer silent;
  config::SetForTest(silentSettings(silent.Url()));
  SetRequestTimeoutForTest(std::chrono::milliseconds(300));
  EXPECT_FALSE(Connect());
  const std::vector<LogLine> lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.rfind("bind error LDAP Result Code 200 \"Network Error\": ldap: no answer", 0), 0u)
      << lines[0];
}

// A directory that accepts and never answers holds Connect, and with it the lock that Stop needs,
// for as long as its bounds allow, one reconnect after another. Stop ends it wherever it waits:
// the worker's Connect or a search's reconnect, in the dial (connecting, or in the TLS handshake)
// or in the bind. The answer bound is set to an hour, so only the stop can end a bind in time; a
// dial would end by its own opening bound only after a minute, with a line that says so.
TEST_F(Keeper, StopEndsAConnectThatWaitsForASilentDirectory) {
  using namespace std::chrono_literals;
  const std::string kCancelled = "LDAP Result Code 200 \"Network Error\": ldap: connection opening cancelled";
  const std::string kChannelClosed = "LDAP Result Code 200 \"Network Error\": ldap: response channel closed";
  const int droppingPort = testing::FreePort();
  const testing::DroppingListener dropping("127.0.0.2", droppingPort);
  ASSERT_TRUE(dropping.ok());
  std::atomic<bool> resolving{false};
  ldapclient::SetResolverForTest([&](const std::string& host) {
    if (host != "dropping.test") return std::vector<std::string>{};
    resolving = true;
    return std::vector<std::string>{"127.0.0.2"};
  });
  enum class Where { Connecting, Handshake, Bind };
  struct Case {
    const char* name;
    Where where;
    bool bySearch;  // the reconnect of a search instead of the worker's first step
    std::string line;
  } cases[] = {
      {"worker connecting", Where::Connecting, false, "connect error " + kCancelled},
      {"worker in the TLS handshake", Where::Handshake, false, "connect error " + kCancelled},
      {"worker in the bind", Where::Bind, false, "bind error " + kChannelClosed},
      {"search's reconnect in the bind", Where::Bind, true, "bind error " + kChannelClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    std::future<SearchResult> searched;  // before the server: its end ends the search on every way out
    testing::SilentServer silent;
    resolving = false;
    config::SetForTest(silentSettings(c.where == Where::Connecting ? "ldap://dropping.test:" + std::to_string(droppingPort)
                                      : c.where == Where::Handshake ? silent.Url("ldaps")
                                                                    : silent.Url()));
    const auto inProgress = [&] {
      return c.where == Where::Connecting ? testing::WaitFor([&] { return resolving.load(); }, 30s)
                                          : silent.RequestArrived(30s);
    };
    if (c.bySearch) {
      // Closed but held after a bind that found no answer: the next search reconnects.
      SetRequestTimeoutForTest(300ms);
      EXPECT_FALSE(Connect());
      ASSERT_TRUE(inProgress());
      SetRequestTimeoutForTest(1h);
      searched = std::async(std::launch::async, findAlice);
    } else {
      SetRequestTimeoutForTest(1h);
      Init();
    }
    ASSERT_TRUE(inProgress());
    newLines();
    std::future<void> stopped = std::async(std::launch::async, Stop);
    const bool prompt = stopped.wait_for(30s) == std::future_status::ready;
    // Otherwise the silent server's end is what ends the wait, so the test can go on.
    if (!prompt) silent.Close();
    stopped.get();
    EXPECT_TRUE(prompt) << "Stop waited for the silent directory";
    EXPECT_EQ(newLines(), (std::vector<LogLine>{error(c.line), info("stopped")}));
    if (c.bySearch) {
      // The repeat runs on the connection the stop closed.
      EXPECT_EQ(searched.get().error, kClosed);
      EXPECT_EQ(newLines(), std::vector<LogLine>{});
    }
  }
}

// A directory that stops answering without closing: the command that meets it fails at the
// answer bound and gives the connection up, so the next one reconnects instead of waiting too.
TEST_F(Keeper, ConnectionThatStopsAnsweringIsGivenUpAndReplaced) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  testing::Relay relay(slapd.Port());
  config::Configuration c = settings(slapd);
  c.LDAP.Url = relay.Url();
  config::SetForTest(c);
  SetRequestTimeoutForTest(std::chrono::milliseconds(400));
  const std::string noAnswer = "LDAP Result Code 200 \"Network Error\": ldap: no answer from the server within 400 ms";
  const LogLine connected =
      info("connected to '" + relay.Url() + "' as '" + Slapd::kServiceDN + "' base: 'DC=unit,DC=test'");
  ASSERT_TRUE(Connect());
  newLines();

  // Only the held connection is stuck: the next command runs on a new one.
  relay.Hold(false);
  EXPECT_EQ(findAlice().error, noAnswer);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error("search error " + noAnswer)}));
  EXPECT_TRUE(HeldConnectionClosedForTest());
  SearchResult r = findAlice();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(newLines(), (std::vector<LogLine>{connected}));

  // The whole directory is stuck: every command fails within the bound (the reconnect's bind
  // included), and once it answers again the next command reconnects.
  relay.Hold(true);
  EXPECT_EQ(findAlice().error, noAnswer);
  EXPECT_EQ(findAlice().error, kClosed);
  EXPECT_EQ(newLines(), (std::vector<LogLine>{error("search error " + noAnswer), error("bind error " + noAnswer)}));
  relay.Resume();
  r = findAlice();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(newLines(), (std::vector<LogLine>{connected}));
}

TEST_F(Keeper, ManyCommandsSearchAtOnceOnTheOneConnection) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  use(slapd);
  ASSERT_TRUE(Connect());
  newLines();
  std::atomic<int> good{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 32; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        switch ((t + i) % 3) {
          case 0:
            if (GetGroups().second == StatusOk) ++good;
            break;
          case 1: {
            const auto [users, status] = GetGroupUsers("CN=Loop1,OU=Loops,DC=unit,DC=test");
            if (status == StatusOk && users && users->size() == 2) ++good;
            break;
          }
          default:
            if (Login("alice", "Alice-Pass-1") == StatusOk) ++good;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good, 32 * 5);
  for (const LogLine& l : newLines()) EXPECT_EQ(l.level, "INFO") << l;
}

}  // namespace
}  // namespace gw::ldap
