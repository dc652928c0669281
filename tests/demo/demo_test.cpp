// Runs the demo program behind scripts/demo (not the script: no install or build inside a test) and
// checks that it succeeds, prints every reply, never prints a secret, and leaves nothing running.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

extern char** environ;

namespace gw::testing {
namespace {

std::string demoProgram() {
#ifdef GW_DEMO_PROGRAM
  return GW_DEMO_PROGRAM;
#else
  return "";
#endif
}

bool hasLine(const std::string& output, const std::string& line) {
  for (const auto& l : Lines(output)) {
    if (l == line) return true;
  }
  return false;
}

// The first line that starts with `prefix`, empty when none does.
std::string lineStarting(const std::string& output, const std::string& prefix) {
  for (const auto& l : Lines(output)) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "";
}

// The gateway's temporary directory, from the line naming its executable; empty when none does.
std::string gatewayDir(const std::string& output) {
  const std::string line = lineStarting(output, "executable /");
  if (line.empty()) return "";
  return std::filesystem::path(line.substr(line.find('/'))).parent_path();
}

// The demo removes what it made: the gateway's directory is gone once it has ended.
void expectGatewayDirRemoved(const std::string& output) {
  const std::string dir = gatewayDir(output);
  EXPECT_FALSE(dir.empty()) << output;
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(Demo, PrintsEveryReplyAndTheLogAndEndsCleanly) {
  if (demoProgram().empty()) GTEST_SKIP() << "the demo program is not part of this build";
  std::string out;
  const int status = RunCommand({demoProgram()}, &out);
  ASSERT_EQ(status, 0) << out;

  EXPECT_TRUE(hasLine(out, R"(<- {"command":0,"config":{"version":"0.1.40"},"status":0}   (the hello))")) << out;

  const std::string groups = lineStarting(out, R"(<- {"":[)");
  EXPECT_NE(groups.find(R"({"dn":"CN=G,OU=Example,DC=unit,DC=test","name":"G",)"), std::string::npos) << out;
  EXPECT_NE(groups.find(R"("command":17,"status":0})"), std::string::npos) << out;

  const std::string users = lineStarting(out, R"(<- {"":[{"dn":"CN=P,OU=Example,DC=unit,DC=test",)");
  EXPECT_NE(users.find(R"("command":18,"status":0})"), std::string::npos) << out;
  EXPECT_NE(users.find(R"({"dn":"CN=U,OU=Example,DC=unit,DC=test",)"), std::string::npos)
      << "a member of the nested group\n" << out;

  EXPECT_TRUE(hasLine(out, R"(<- {"command":19,"int":0,"status":0})")) << out;
  const std::string wrong = lineStarting(out, R"(<- {"command":20,)");
  EXPECT_FALSE(wrong.empty()) << out;
  EXPECT_EQ(wrong.find(R"("status":0})"), std::string::npos) << "a wrong password accepted\n" << out;

  EXPECT_TRUE(hasLine(out, "gateway exit status 0")) << out;
  for (const char* logged : {"server started", "connected to signaling server 127.0.0.1:", "get message #20",
                             "got shutdown signal", "server stopping"}) {
    EXPECT_NE(out.find(logged), std::string::npos) << logged << "\n" << out;
  }

  ExpectNoSecrets(out, {Slapd::kServicePassword, WsServer::Options{}.token}, "in the demo's output");
  expectGatewayDirRemoved(out);
}

// Ctrl-C while everything runs: the demo stops the gateway and both servers itself (only the demo
// gets the signal here) and leaves no process behind: this process is made the subreaper of its
// descendants, so anything the demo left running would become our child.
TEST(Demo, StopSignalStopsEverythingItStarted) {
  if (demoProgram().empty()) GTEST_SKIP() << "the demo program is not part of this build";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  const std::string outFile = dir / "out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = demoProgram();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--hold"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Looks without reaping, so that the demo's exit status is still ours to take below.
  const auto ended = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  };
  WaitFor([&] { return ReadFile(outFile).find("==== holding") != std::string::npos || ended(); },
          std::chrono::seconds(120));
  const bool holding = ReadFile(outFile).find("==== holding") != std::string::npos;
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = ReadFile(outFile);
  ASSERT_TRUE(holding) << out;
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_TRUE(hasLine(out, "gateway exit status 0")) << out;
  EXPECT_NE(out.find("got shutdown signal"), std::string::npos) << out;

  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the demo left a process running\n" << out;
  EXPECT_EQ(errno, ECHILD);
  expectGatewayDirRemoved(out);
}

}  // namespace
}  // namespace gw::testing
