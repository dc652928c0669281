// The running gateway against a directory that goes away and a signaling link that ends badly.
#include <signal.h>

#include <map>
#include <optional>
#include <thread>

#include "tests/fixtures/log_lines.h"

#include "tests/e2e_faults/faults_env.h"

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
  EXPECT_EQ(early ? early : gw.Wait(60s), 0) << gw.Stderr();

  std::string want = *first;
  const size_t at = want.find(R"("command":30,)");
  ASSERT_NE(at, std::string::npos);
  want.replace(at, 13, R"("command":31,)");
  const auto reply = server_.PopMessage(30s);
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

}  // namespace
}  // namespace gw::e2e
