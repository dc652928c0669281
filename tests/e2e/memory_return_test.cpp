// What the real executable gives back to the system once large messages are done with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/e2e/e2e_env.h"

namespace gw {

long memoryKiB(pid_t pid, const std::string& field);  // tests/e2e/memory_test.cpp

namespace {

using MemoryReturn = GatewayEndToEnd;

// Messages of 8 MiB without a command: read, logged and dropped. The allocator must not keep
// their pages for later (it would, raising its thresholds after each large block freed), so the
// process's own pages come back near their idle level.
TEST_F(MemoryReturn, LargeMessagesGoBackOnceDropped) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
  GatewayProcess gw(config());
  startConnected(gw);
  const long idleKiB = memoryKiB(gw.pid(), "RssAnon:");
  const std::string pad(8u << 20, 'p');
  for (int i = 1; i <= 4; ++i) {
    server_.SendText(R"({"command":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})");
    ASSERT_TRUE(gw.WaitForLog("get message #" + std::to_string(i) + "\r", 60s)) << i;
  }
  constexpr long kSlackKiB = 4096;
  long nowKiB = 0;
  testing::WaitFor(
      [&] {
        nowKiB = memoryKiB(gw.pid(), "RssAnon:");
        return nowKiB <= idleKiB + kSlackKiB;
      },
      20s);
  EXPECT_LE(nowKiB, idleKiB + kSlackKiB) << "idle " << idleKiB << " KiB";
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(30s), 0) << gw.Stderr();
}

}  // namespace
}  // namespace gw
