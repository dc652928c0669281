// Many mixed commands through the running gateway: every one answered, resident memory flat, and
// (in the ASan build, whose foreground run checks for leaks before it exits) no leak at the stop.
#include <fstream>
#include <set>

#include "tests/e2e_faults/faults_env.h"

namespace gw::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kCommands = 20000;
#elif defined(__SANITIZE_THREAD__)
constexpr int kCommands = 2000;
#else
constexpr int kCommands = 5000;
#endif
constexpr int kInFlight = 32;

// VmRSS of `pid` in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

using Soak = Gateway;

TEST_F(Soak, MixedCommandsAllAnsweredMemoryFlat) {
  addSecret("Soak-Wrong-9");
  // A small ASan quarantine, so freed memory held back for use-after-free checks does not read as
  // growth; the other builds ignore the variable.
  startGateway({"ASAN_OPTIONS=quarantine_size_mb=4"});
  std::set<std::int64_t> waiting;
  int sent = 0, answered = 0;
  long firstQuarter = 0;
  auto send = [&] {
    const std::int64_t id = 100 + sent;
    switch (sent % 4) {
      case 0: server_.SendText(groupsCommand(id)); break;
      case 1: server_.SendText(groupUsersCommand(id, kGroupDN)); break;
      case 2: server_.SendText(loginCommand(id, kLogin, kPassword)); break;
      default: server_.SendText(loginCommand(id, kLogin, "Soak-Wrong-9")); break;
    }
    waiting.insert(id);
    ++sent;
  };
  while (sent < kInFlight) send();
  while (answered < kCommands) {
    const auto msg = server_.PopMessage(60s);
    ASSERT_TRUE(msg) << "no reply for a minute; " << waiting.size() << " waiting, " << answered << " answered";
    const auto reply = parseReply(*msg);
    ASSERT_TRUE(reply) << *msg;
    ASSERT_EQ(waiting.erase(reply->command), 1u) << "unexpected reply " << *msg;
    const std::int64_t kind = (reply->command - 100) % 4;
    EXPECT_EQ(reply->status, kind == 3 ? 1 : 0) << *msg;
    ++answered;
    if (answered == kCommands / 4) firstQuarter = residentKiB(gateway_->pid());
    if (sent < kCommands) send();
  }
  const long last = residentKiB(gateway_->pid());
  ASSERT_GT(firstQuarter, 0);
  // Allocator caches settle in the first quarter; growth after it would be a leak. Not under
  // TSan: its shadow memory and the state it keeps per thread ever started grow with thread churn
  // (seen: 113 to 156 MiB over 2000 commands), whatever the gateway holds.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LE(last, firstQuarter + firstQuarter / 4 + 8 * 1024)
      << "resident memory grew from " << firstQuarter << " KiB to " << last << " KiB";
#endif
  std::cerr << "resident memory after the first quarter " << firstQuarter << " KiB, at the end " << last << " KiB\n";
  // TearDown stops the gateway and requires exit status 0: in the ASan build a leak fails it.
}

}  // namespace
}  // namespace gw::e2e
