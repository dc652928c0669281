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

class Memory : public GatewayEndToEnd {
 protected:
  void start(GatewayProcess& gw) {
    gw.Start();
    ASSERT_TRUE(server_.WaitConnections(1));
    ASSERT_EQ(server_.PopMessage().value_or(""), kHello);
    ASSERT_TRUE(gw.WaitForLog("LDAP            connected to", 10s));
  }
};

// A message of millions of distinct member names: dispatch keeps none of them.
TEST_F(Memory, DistinctKeysAreNotKept) {
  constexpr size_t kMessageBytes = 48u << 20;
  std::string msg = R"({"command":9,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"})";
  msg.reserve(kMessageBytes + 64);
  for (unsigned i = 0; msg.size() < kMessageBytes; ++i) msg += ",\"k" + std::to_string(i) + "\":0";
  msg += "}";

  GatewayProcess gw(config());
  start(gw);
  const long before = memoryKiB(gw.pid(), "VmHWM:");
  server_.SendText(msg);
  EXPECT_EQ(server_.PopMessage(60s).value_or("<no reply>"), R"({"command":9,"int":0,"status":0})");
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

}  // namespace
}  // namespace gw
