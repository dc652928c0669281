// The real executable end to end: started in a temporary directory with its config.json, against a
// real slapd and a real TLS WebSocket server; its log folder, standard output and exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace gw {
namespace {

// The gateway connects, sends the hello, answers two login commands and stops on SIGINT. Each
// reply echoes the request's command number; the right password gives int 0 and status 0, and the
// wrong one gives int 1 and status 1.
TEST_F(GatewayEndToEnd, ForegroundRunAnswersAndStopsInOrder) {
  GatewayProcess& gw = launch(config());
  gw.Start();
  ASSERT_TRUE(server_.WaitConnections(1));
  EXPECT_EQ(server_.PopMessage().value_or(""), kHello);
  ASSERT_TRUE(gw.WaitForLog("connected to signaling server", 10s));
  server_.SendText(R"({"command":7,"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"}})");
  EXPECT_EQ(server_.PopMessage().value_or(""), R"({"command":7,"int":0,"status":0})");
  server_.SendText(R"({"command":8,"rlogin":{"login":"alice@unit.test","password":"wrong-Pass-9"}})");
  EXPECT_EQ(server_.PopMessage().value_or(""), R"({"command":8,"int":1,"status":1})");
  // Makes sure the LDAP connection is in the log before the stop begins.
  ASSERT_TRUE(gw.WaitForLog("LDAP            connected to", 10s));

  gw.Signal(SIGINT);
  // A second signal during the stop neither ends nor shortens it.
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(30s), 0) << gw.Stderr();

  const std::vector<std::string> lines = untimed(gw.Logs());
  // The first two lines are the banner: an empty Start line, then the brand name with the version.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], line("INFO", "Start", ""));
  EXPECT_EQ(lines[1].rfind(line("INFO", "Start", "tarnivell-gateway "), 0), 0u);
  EXPECT_NE(lines[1].find(" v0.1.40"), std::string::npos);
  EXPECT_TRUE(contains(lines, line("INFO", "Start", "server started")));
  EXPECT_TRUE(contains(lines, line("INFO", "Signaling", "send message 'config' #0 [0]")));
  EXPECT_TRUE(contains(lines, line("INFO", "Signaling", "connected to signaling server 127.0.0.1:" +
                                                             std::to_string(server_.port()))));
  // The last five lines fix the stop order: the shutdown signal, then LDAP stops, then the
  // signaling socket ends with an error line before Signaling reports stopped.
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      line("INFO", "Start", "got shutdown signal"),
                      line("INFO", "Start", "server stopping"),
                      line("INFO", "LDAP", "stopped"),
                      line("ERROR", "Signaling", "socket error"),
                      line("INFO", "Signaling", "stopped"),
                  }));
  // Standard output carries the same lines as the file.
  EXPECT_EQ(gw.Stdout(), gw.Logs());
}

// Without config.json the run ends with 255, and the failure is logged by Config, Start and Run in
// that order. The second line, the version banner, is copied from the output, so only its position
// is checked.
TEST_F(GatewayEndToEnd, MissingSettingsEndWithStatus255AndNoWorker) {
  // Any first argument that is not one of the five switches runs the foreground gateway too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-INSTALL"}, {"install"}, {"-installx"}, {""}, {"-Run"}}) {
    GatewayProcess& gw = launch(std::nullopt);
    EXPECT_EQ(gw.RunToEnd(args, 30s), 255) << (args.empty() ? "(none)" : args[0]);
    const std::vector<std::string> lines = untimed(gw.Logs());
    const std::vector<std::string> want{
        line("INFO", "Start", ""),
        lines.size() > 1 ? lines[1] : "",
        line("ERROR", "Config", "server settings not found"),
        line("ERROR", "Start", "config error"),
        line("ERROR", "Run", "error"),
    };
    EXPECT_EQ(lines, want) << (args.empty() ? "(none)" : args[0]);
  }
}

// Started without standard output or error, the gateway puts /dev/null in their place: the log
// file, opened next, must not take descriptor 1 (every line twice) or 2 (the settings reader's line).
TEST_F(GatewayEndToEnd, ClosedStandardDescriptorsLeaveTheLogAlone) {
  // Inserts "secure":"no", in front of the config's "secure":false. Init still succeeds but writes
  // a type complaint to standard error, and that complaint must stay out of the log file.
  std::string mistyped = config();
  mistyped.insert(mistyped.find(R"("secure":false)"), R"("secure":"no",)");
  for (const auto closed : {GatewayProcess::Closed::Stdout, GatewayProcess::Closed::Stderr}) {
    SCOPED_TRACE(closed == GatewayProcess::Closed::Stdout ? "stdout" : "stderr");
    GatewayProcess& gw = launch(mistyped);
    gw.Start({}, {}, closed);
    ASSERT_TRUE(gw.WaitForLog("server started", 10s));
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(30s), 0);
    const std::vector<std::string> lines = untimed(gw.Logs());
    // Exactly one copy of each line is expected; two copies would mean the log file took
    // descriptor 1 and was also written as standard output.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "Start", "server started")), 1) << gw.Logs();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "Start", "")), 1);
    EXPECT_EQ(gw.Logs().find("cannot unmarshal"), std::string::npos) << gw.Logs();
    // With stdout closed, nothing reaches the captured output; with only stderr closed, stdout
    // still mirrors the log file.
    EXPECT_EQ(gw.Stdout(), closed == GatewayProcess::Closed::Stdout ? "" : gw.Logs());
  }
}

// Under -run, SIGINT ends the process within 10 s with status 0, after the shutdown line.
TEST_F(GatewayEndToEnd, RunUnderTheServiceManagerEndsAtOnceOnSigint) {
  GatewayProcess& gw = launch(config());
  gw.Start({"-run"});
  ASSERT_TRUE(server_.WaitConnections(1));
  ASSERT_TRUE(gw.WaitForLog("server started", 10s));
  gw.Signal(SIGINT);
  EXPECT_EQ(gw.Wait(10s), 0) << gw.Stderr();
  const std::vector<std::string> lines = untimed(gw.Logs());
  EXPECT_TRUE(contains(lines, line("INFO", "Start", "got shutdown signal")));
}

// Under -run, an empty settings object does not end the process: it logs the config error and
// keeps running until a signal arrives.
TEST_F(GatewayEndToEnd, RunWithBadSettingsStaysUpUntilStopped) {
  GatewayProcess& gw = launch(std::string("{}"));
  gw.Start({"-run"});
  ASSERT_TRUE(gw.WaitForLog("config error", 10s));
  EXPECT_TRUE(gw.Running());
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0) << gw.Stderr();
  EXPECT_TRUE(contains(untimed(gw.Logs()), line("INFO", "Start", "got shutdown signal")));
}

// The service switches of the real executable, on a systemd host made up in a private mount
// namespace: a copy of /etc and an empty /run with /run/systemd/system, and a stub systemctl.
class ServiceSwitches : public ::testing::Test {
 protected:
  // Skips when unshare cannot make a mount namespace. Otherwise it builds the fake root: a copy of
  // /etc, /run/systemd/system, and a systemctl stub that appends its arguments to calls and exits
  // with the number in status (0 when that file is missing).
  void SetUp() override {
    if (testing::RunCommand({"unshare", "-m", "true"}) != 0) GTEST_SKIP() << "no mount namespaces here";
    ASSERT_EQ(testing::RunCommand({"cp", "-a", "/etc", root_ / "etc"}), 0);
    std::filesystem::create_directories(root_ / "run/systemd/system");
    std::filesystem::create_directories(root_ / "bin");
    testing::WriteFile(root_ / "bin/systemctl",
                       "#!/bin/sh\necho \"systemctl $*\" >> " + (root_ / "calls") +
                           "\nexit $(cat " + (root_ / "status") + " 2>/dev/null || echo 0)\n");
    std::filesystem::permissions(root_ / "bin/systemctl", std::filesystem::perms::owner_all);
  }

  // Bind-mounts the fake /etc and /run in a fresh mount namespace so the unit file lands in the
  // copy. It puts the stub first on PATH and execs the gateway, so the returned status is the
  // gateway's own.
  int run(GatewayProcess& gw, const std::string& flag) {
    const std::string script = "mount --bind " + (root_ / "etc") + " /etc && mount --bind " + (root_ / "run") +
                               " /run && PATH=" + (root_ / "bin") + ":$PATH exec " + gw.binary() + " " + flag;
    std::string output;
    return testing::RunCommand({"unshare", "-m", "sh", "-c", script}, &output);
  }
  std::string unit() const { return root_ / "etc/systemd/system/tarnivell-gateway.service"; }
  std::string calls() const { return testing::ReadFile(root_ / "calls"); }

  testing::TempDir root_;
};

// A single GatewayProcess without config runs every switch, so its log collects all six
// invocations.
TEST_F(ServiceSwitches, InstallStartStopUninstallOnSystemd) {
  GatewayProcess gw(std::nullopt);
  EXPECT_EQ(run(gw, "-install"), 0);
  EXPECT_EQ(testing::ReadFile(unit()),
            "[Unit]\nDescription=Gateway for LDAP integration\nConditionFileIsExecutable=" + gw.binary() +
                "\n\n[Service]\nStartLimitInterval=5\nStartLimitBurst=10\nExecStart=" + gw.binary() +
                " \"-run\"\nRestart=always\nRestartSec=120\nEnvironmentFile=-/etc/sysconfig/tarnivell-gateway\n\n"
                "[Install]\nWantedBy=multi-user.target\n");
  const std::string before = testing::ReadFile(unit());
  // A second install fails with 255 and leaves the existing unit file unchanged byte for byte.
  EXPECT_EQ(run(gw, "-install"), 255);
  EXPECT_EQ(testing::ReadFile(unit()), before);
  EXPECT_EQ(run(gw, "-start"), 0);
  EXPECT_EQ(run(gw, "-stop"), 0);
  // The stub now exits 3, so stop fails with 255 and logs the exit status.
  testing::WriteFile(root_ / "status", "3\n");
  EXPECT_EQ(run(gw, "-stop"), 255);
  testing::WriteFile(root_ / "status", "0\n");
  EXPECT_EQ(run(gw, "-uninstall"), 0);
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // Install calls enable and daemon-reload, the refused second install makes no systemctl call,
  // and uninstall calls only disable.
  EXPECT_EQ(calls(),
            "systemctl enable tarnivell-gateway.service\nsystemctl daemon-reload\n"
            "systemctl start tarnivell-gateway.service\nsystemctl stop tarnivell-gateway.service\n"
            "systemctl stop tarnivell-gateway.service\nsystemctl disable tarnivell-gateway.service\n");

  const std::vector<std::string> lines = untimed(gw.Logs());
  for (const std::string& l : {
           line("INFO", "Install", "service installed 'tarnivell-gateway'"),
           line("ERROR", "Install", "error Init already exists: /etc/systemd/system/tarnivell-gateway.service"),
           line("INFO", "Start", "service started 'tarnivell-gateway'"),
           line("INFO", "Stop", "service stopped 'tarnivell-gateway'"),
           line("ERROR", "Stop", "error exit status 3"),
           line("INFO", "Uninstall", "service uninstalled 'tarnivell-gateway'"),
       })
    EXPECT_TRUE(contains(lines, l)) << l;
  // Every invocation writes the banner first.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line("INFO", "Start", "")), 6);
}

}  // namespace
}  // namespace gw
