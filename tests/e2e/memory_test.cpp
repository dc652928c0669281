// Memory of the real executable under large messages: what a message costs beyond its own bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>

#include "tests/e2e/e2e_env.h"

namespace gw {

long memoryKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

namespace {

using Memory = GatewayEndToEnd;
using testing::PausedDirectory;

// A message of millions of distinct member names: dispatch keeps none of them.
TEST_F(Memory, DistinctKeysAreNotKept) {
  constexpr size_t kMessageBytes = 48u << 20;
  std::string msg = R"({"command":9,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"})";
  msg.reserve(kMessageBytes + 64);
  for (unsigned i = 0; msg.size() < kMessageBytes; ++i) msg += ",\"k" + std::to_string(i) + "\":0";
  msg += "}";

  GatewayProcess& gw = launch(config());
  startConnected(gw);
  const long before = memoryKiB(gw.pid(), "VmHWM:");
  server_.SendText(msg);
  // Reading it takes the better part of a minute under a sanitizer on a busy machine: the bounds
  // only catch a reply that never comes.
  ASSERT_TRUE(gw.WaitForLog("get message #9\r", 400s));
  EXPECT_EQ(server_.PopMessage(120s).value_or("<no reply>"), R"({"command":9,"int":0,"status":0})");
  const long grown = memoryKiB(gw.pid(), "VmHWM:") - before;
  std::cout << "peak grew by " << grown / 1024 << " MiB for a " << kMessageBytes / (1 << 20) << " MiB message\n";
  // The message is held a few times over (read buffer, its bytes, the task's request read); a
  // kept name costs some 60 bytes beyond its own 10, so keeping them would be many times more.
  if (!kSanitized) {
    EXPECT_LT(grown * 1024, static_cast<long>(5 * kMessageBytes));
  }
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(30s), 0) << gw.Stderr();
}

// A flood of large commands while the directory answers nothing, so their tasks wait: an rgroups
// task keeps nothing of its message, which it never reads; what the others keep is bounded.
TEST_F(Memory, AFloodOfLargeCommandsIsBounded) {
  constexpr size_t kPadBytes = 8u << 20;
  const std::string pad(kPadBytes, 'p');
  struct Case {
    std::string command;
    int count;
    int paced;  // messages sent one at a time, each once the gateway has read the one before
    size_t boundBytes;
  } cases[] = {
      {R"("rgroups":{})", kSanitized ? 40 : 250, kSanitized ? 40 : 250, 16 * kPadBytes},
      // Twice what the tasks may hold: the reader waits at the bound until the directory is back.
      {R"("rlogin":{"login":"alice@unit.test","password":"wrong-Pass-9"})", 64, 24, (256u << 20) + 16 * kPadBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    GatewayProcess& gw = launch(config());
    startConnected(gw);
    const long before = memoryKiB(gw.pid(), "VmHWM:");
    PausedDirectory paused(slapd_->Pid());
    for (int i = 1; i <= c.count; ++i) {
      server_.SendText(R"({"command":)" + std::to_string(i) + "," + c.command + R"(,"pad":")" + pad + R"("})");
      // One message in flight at a time, so the server's own queue stays small.
      if (i <= c.paced) {
        ASSERT_TRUE(gw.WaitForLog("get message #" + std::to_string(i) + "\r", 60s)) << i;
      }
    }
    if (c.count > c.paced) {
      ASSERT_TRUE(gw.WaitForLog("get message #" + std::to_string(c.paced + 1) + "\r", 60s));
    }
    paused.Resume();
    int replies = 0;
    while (replies < c.count && server_.PopMessage(60s)) ++replies;
    EXPECT_EQ(replies, c.count);
    const long grown = memoryKiB(gw.pid(), "VmHWM:") - before;
    std::cout << "peak grew by " << grown / 1024 << " MiB for " << c.count << " commands of "
              << kPadBytes / (1 << 20) << " MiB (" << c.command.substr(1, 6) << ")\n";
    if (!kSanitized) {
      EXPECT_LT(grown * 1024, static_cast<long>(c.boundBytes));
    }
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(30s), 0) << gw.Stderr();
  }
}

}  // namespace
}  // namespace gw
