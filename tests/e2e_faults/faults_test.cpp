// The running gateway against a directory that goes away and a signaling link that ends badly.
#include <signal.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "tests/fixtures/log_lines.h"

#include "tests/e2e_faults/faults_env.h"
#include "tests/fixtures/log_lines.h"
#include "tests/fixtures/silent_server.h"

namespace gw::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Collects replies by command number until all of `ids` have one; fails on a duplicate.
std::map<std::int64_t, std::int64_t> collect(gw::testing::WsServer& ws, const std::vector<std::int64_t>& ids,
                                             std::chrono::seconds timeout) {
  std::map<std::int64_t, std::int64_t> got;
  const auto deadline = Clock::now() + timeout;
  while (got.size() < ids.size() && Clock::now() < deadline) {
    const auto msg = ws.PopMessage(1s);
    if (!msg) continue;
    const auto reply = parseReply(*msg);
    if (!reply || reply->hello) continue;
    EXPECT_TRUE(got.emplace(reply->command, reply->status).second) << "two replies for #" << reply->command;
  }
  return got;
}

using GatewayFaults = Gateway;

TEST_F(GatewayFaults, DirectoryKilledUnderLoadThenBack) {
  startGateway();
  addSecret("Wrong-Pass-0");
  std::vector<std::int64_t> ids;
  constexpr int kCommands = 60;
  for (int i = 0; i < kCommands; ++i) {
    const std::int64_t id = 1000 + i;
    ids.push_back(id);
    if (i % 3 == 0) {
      server_.SendText(groupUsersCommand(id, kGroupDN));
    } else {
      server_.SendText(loginCommand(id, kLogin, i % 3 == 1 ? kPassword : "Wrong-Pass-0"));
    }
    if (i == kCommands / 2) slapd_.Stop();
  }
  const auto got = collect(server_, ids, 90s);
  EXPECT_EQ(got.size(), ids.size()) << "commands in flight lost their reply";
  ASSERT_TRUE(gateway_->Running()) << "the gateway ended with the directory";

  // Commands sent after the directory went away fail with a status; none passes as success.
  for (const auto& [id, status] : got) {
    const std::int64_t i = id - 1000;
    if (i > kCommands / 2 && i % 3 != 2) {
      EXPECT_NE(status, 0) << "#" << id;
    }
  }

  // A failed reconnect leaves no connection; the directory worker's next step (5 to 29 s later)
  // makes a new one, and from then on commands succeed again.
  ASSERT_TRUE(slapd_.Start()) << slapd_.error();
  bool back = false;
  const auto deadline = Clock::now() + 120s;
  for (std::int64_t id = 3000; !back && Clock::now() < deadline; ++id) {
    server_.SendText(groupsCommand(id));
    const auto got = collect(server_, {id}, 10s);
    back = got.count(id) && got.at(id) == 0;
    if (!back) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(back) << "the directory connection did not come back";
  server_.SendText(groupUsersCommand(2001, kGroupDN));
  server_.SendText(loginCommand(2002, kLogin, kPassword));
  server_.SendText(groupsCommand(2003));
  const auto after = collect(server_, {2001, 2002, 2003}, 60s);
  ASSERT_EQ(after.size(), 3u);
  for (const auto& [id, status] : after) EXPECT_EQ(status, 0) << "#" << id << " after the directory came back";
}

struct LinkEnd {
  const char* name;
  void (*end)(gw::testing::WsServer&);
};
// CTest names its tests from gtest's listing: print the name, not the struct's bytes.
void PrintTo(const LinkEnd& e, std::ostream* os) { *os << e.name; }

class LinkEnds : public Gateway, public ::testing::WithParamInterface<LinkEnd> {};

// After the server ends the link, the next dial comes 5 to 29 s later, the new connection gets
// exactly one hello and commands are answered on it.
TEST_P(LinkEnds, RedialsAndAnswersAgain) {
  startGateway();
  server_.SendText(groupsCommand(5));
  ASSERT_TRUE(collect(server_, {5}, 30s).count(5));

  const auto ended = Clock::now();
  GetParam().end(server_);
  ASSERT_TRUE(server_.WaitConnections(2, 45s)) << "no redial";
  const auto waited = Clock::now() - ended;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 35s);

  expectHello();
  server_.SendText(groupsCommand(6));
  server_.SendText(loginCommand(7, kLogin, kPassword));
  const auto got = collect(server_, {6, 7}, 30s);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count(7) ? got.at(7) : -1, 0);
  // Nothing else came: no second hello on the new connection.
  EXPECT_FALSE(server_.PopMessage(500ms));
  EXPECT_EQ(server_.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Server, LinkEnds,
    ::testing::Values(LinkEnd{"CloseFrame", [](gw::testing::WsServer& ws) { ws.Close(1000, "bye"); }},
                      LinkEnd{"Reset", [](gw::testing::WsServer& ws) { ws.Drop(); }},
                      // Half a text frame, silence, then the connection goes.
                      LinkEnd{"SilentMidMessage",
                              [](gw::testing::WsServer& ws) {
                                ws.SendRaw(gw::testing::MakeFrame(1, true, std::string(200, 'x')).substr(0, 60));
                                std::this_thread::sleep_for(1s);
                                ws.Drop();
                              }}),
    [](const ::testing::TestParamInfo<LinkEnd>& info) { return std::string(info.param.name); });

// A server that stops reading leaves the gateway's replies stuck in full TCP buffers; SIGTERM
// must still end the gateway in bounded time.
TEST_F(GatewayFaults, StopsWhileServerDoesNotRead) {
  startGateway();
  server_.StopReading();
  for (int i = 0; i < 3000; ++i) server_.SendText(groupUsersCommand(10000 + i, kGroupDN));
  // Give the replies time to fill the buffers.
  ASSERT_TRUE(gateway_->WaitForLog("send message '' #12999", 60s));
  std::this_thread::sleep_for(1s);
  gateway_->Signal(SIGTERM);
  const auto status = gateway_->Wait(60s);
  ASSERT_TRUE(status) << "the gateway did not stop while its writes were stuck";
  EXPECT_EQ(*status, 0);
}

// Groups with long distinguished names (six nested units with long names; the directory keeps a
// name part below 512 bytes), so that one "rgroups" reply is some megabytes: more than the kernel's
// buffers of both ends hold, so it is still being written while a slow server takes it.
gw::testing::SlapdOptions longNamedGroups() {
  gw::testing::SlapdOptions o;
  std::string parent = "DC=unit,DC=test";
  for (int level = 0; level < 6; ++level) {
    const std::string ou = "Long-" + std::to_string(level) + "-" + std::string(190, 'u');
    parent = "OU=" + ou + "," + parent;
    o.extraLdif += "dn: " + parent + "\nobjectClass: top\nobjectClass: organizationalUnit\nobjectClass: adEntry\nou: " + ou +
                   "\ndistinguishedName: " + parent + "\nname: " + ou + "\n\n";
  }
  for (int i = 0; i < 5000; ++i) {
    const std::string cn = "Long-" + std::to_string(i) + "-" + std::string(190, 'n');
    const std::string dn = "CN=" + cn + "," + parent;
    o.extraLdif += "dn: " + dn + "\nobjectClass: top\nobjectClass: group\ncn: " + cn + "\ndistinguishedName: " + dn +
                   "\nname: " + cn + "\n\n";
  }
  return o;
}

gw::testing::WsServer::Options smallReceiveBuffer() {
  gw::testing::WsServer::Options o;
  o.receiveBuffer = 16384;
  return o;
}

class StopDuringAReply : public gw::testing::GatewayRun {
 protected:
  StopDuringAReply() : GatewayRun(smallReceiveBuffer()), slapd_(longNamedGroups()) {}
  void SetUp() override {
    GatewayRun::SetUp();
    ASSERT_TRUE(slapd_.Start()) << slapd_.error();
  }
  const gw::testing::Slapd& slapd() const override { return slapd_; }

  gw::testing::Slapd slapd_;
};

// SIGTERM while a large reply is being written to a server that takes it slowly: the stop waits
// for that reply, which arrives whole, and then goes in its usual order.
TEST_F(StopDuringAReply, ReplyBeingWrittenArrivesWholeAndTheStopKeepsItsOrder) {
  gw::testing::GatewayProcess& gw = launch(config());
  startConnected(gw);
  server_.SendText(groupsCommand(30));
  const auto first = server_.PopMessage(60s);
  ASSERT_TRUE(first);
  ASSERT_GT(first->size(), 6u << 20);

  server_.SetReadRate(16384);
  const size_t framesBefore = server_.Frames().size();
  server_.SendText(groupsCommand(31));
  ASSERT_TRUE(gw.WaitForLog("send message '' #31 [0]", 60s));
  // The reply's first frame has arrived: at this rate the rest takes minutes.
  ASSERT_TRUE(server_.WaitFrames([&](const std::vector<gw::testing::Frame>& f) { return f.size() > framesBefore; }, 60s));
  gw.Signal(SIGTERM);
  const std::optional<int> early = gw.Wait(1s);
  EXPECT_FALSE(early) << "the stop cut the reply off";
  server_.SetReadRate(0);
  // Generous bounds: they only catch a reply or an end that never comes.
  EXPECT_EQ(early ? early : gw.Wait(300s), 0) << gw.Stderr();

  std::string want = *first;
  const size_t at = want.find(R"("command":30,)");
  ASSERT_NE(at, std::string::npos);
  want.replace(at, 13, R"("command":31,)");
  const auto reply = server_.PopMessage(120s);
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->size(), want.size());
  EXPECT_TRUE(*reply == want) << "the reply differs from the one before";

  const std::string log = gw.Logs();
  EXPECT_EQ(log.find("failed to send JSON message"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  const std::vector<std::string> lines = gw::testing::UntimedLines(log);
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      gw::testing::Untimed("INFO", "Start", "got shutdown signal"),
                      gw::testing::Untimed("INFO", "Start", "server stopping"),
                      gw::testing::Untimed("INFO", "LDAP", "stopped"),
                      gw::testing::Untimed("ERROR", "Signaling", "socket error"),
                      gw::testing::Untimed("INFO", "Signaling", "stopped"),
                  }));
}

// Whether `want` stand in `lines` in this order, with any lines between them.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const std::string& w : want) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

const std::vector<std::string> kStopLines = {
    gw::testing::Untimed("INFO", "Start", "server stopping"),
    gw::testing::Untimed("INFO", "LDAP", "stopped"),
    gw::testing::Untimed("ERROR", "Signaling", "socket error"),
    gw::testing::Untimed("INFO", "Signaling", "stopped"),
};

// The gateway's answer bound is 30 s: whatever waits for the hung directory waits that long at
// least. 15 s are many times what a stop or a pong takes here, and well short of the bound.
constexpr auto kWellBeforeTheAnswerBound = 15s;

struct Backlog {
  const char* name;
  int commands;
};
void PrintTo(const Backlog& b, std::ostream* os) { *os << b.name; }

class HungDirectory : public Gateway, public ::testing::WithParamInterface<Backlog> {};

// A directory that accepts and never answers holds the directory worker in its bind, and the
// commands arriving meanwhile wait for it. SIGTERM ends the gateway promptly all the same, with
// status 0 and the stop lines in order; thousands of commands, more than the pool once queued,
// change nothing.
TEST_P(HungDirectory, SigtermEndsTheGatewayPromptly) {
  gw::testing::SilentServer silent;
  gw::testing::GatewayProcess& gw = launch(config(silent.Url()));
  gw.Start();
  ASSERT_TRUE(server_.WaitConnections(1, 30s));
  expectHello();
  ASSERT_TRUE(gw.WaitForLog("connected to signaling server", 10s));
  // The worker's bind has reached the directory, which never answers it.
  ASSERT_TRUE(silent.RequestArrived(30s));
  for (int i = 0; i < GetParam().commands; ++i) {
    const std::int64_t id = 100 + i;
    switch (i % 3) {
      case 0: server_.SendText(loginCommand(id, kLogin, kPassword)); break;
      case 1: server_.SendText(groupUsersCommand(id, kGroupDN)); break;
      default: server_.SendText(groupsCommand(id));
    }
  }
  ASSERT_TRUE(gw.WaitForLog("get message #100\r", 30s));
  gw.Signal(SIGTERM);
  const auto status = gw.Wait(kWellBeforeTheAnswerBound);
  ASSERT_TRUE(status) << "the gateway did not stop while the directory hung";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(inOrder(gw::testing::UntimedLines(gw.Logs()), kStopLines)) << "the stop lines are not all there in order";
}

INSTANTIATE_TEST_SUITE_P(Commands, HungDirectory,
                         ::testing::Values(Backlog{"Handful", 6}, Backlog{"Thousands", 6000}),
                         [](const ::testing::TestParamInfo<Backlog>& info) { return std::string(info.param.name); });

// The reader that takes the commands also answers pings, so thousands of small commands waiting
// for a hung directory must not stop it: the ping sent after them is answered while they wait.
// Their searches could end only at the 30 s answer bound, so a pong within 15 s came past them.
TEST_F(GatewayFaults, PingIsAnsweredWhileThousandsOfSmallCommandsWait) {
  startGateway();
  gw::testing::PausedDirectory paused(slapd_.Pid());
  constexpr int kCommands = 6000;
  for (int i = 0; i < kCommands; ++i) server_.SendText(loginCommand(20000 + i, kLogin, kPassword));
  server_.Ping("after the commands");
  EXPECT_TRUE(server_.WaitFrames(
      [](const std::vector<gw::testing::Frame>& frames) {
        return std::any_of(frames.begin(), frames.end(), [](const gw::testing::Frame& f) {
          return f.opcode == 10 && f.payload == "after the commands";
        });
      },
      kWellBeforeTheAnswerBound))
      << "no pong while the commands wait";
  EXPECT_TRUE(gateway_->WaitForLog("get message #" + std::to_string(20000 + kCommands - 1) + "\r", 10s));
  // With the directory still hung, the stop ends promptly too.
  gateway_->Signal(SIGTERM);
  const auto status = gateway_->Wait(kWellBeforeTheAnswerBound);
  ASSERT_TRUE(status) << "the gateway did not stop while the directory hung";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(inOrder(gw::testing::UntimedLines(gateway_->Logs()), kStopLines));
}

}  // namespace
}  // namespace gw::e2e
