/*
 * Drives install, start, stop and uninstall against a pretend Host for each init system and checks
 * the exact files, modes and recorded stub calls they leave. Each case builds its own Host, so the
 * root, the stubs on PATH and the call record start fresh. Other tests cover control commands that
 * fail or are missing, how awkward executable paths are escaped or refused per system, SysV
 * runlevel links and a real start of the SysV script, the rules New applies to names and
 * executables, and the signal state a control command inherits.
 */
#include "common/service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "common/os/os.h"
#include "tests/service/host.h"

namespace gw::service::testing {
namespace {

namespace fs = std::filesystem;
using gw::testing::ReadFile;
using Lines = std::vector<std::string>;

const std::string kSystemdUnit = std::string("/etc/systemd/system/") + kName + ".service";

// The unit as the product must write it, key by key. The condition names the file as it is; the
// command line has its blanks escaped.
std::string ExpectedUnit(const std::string& path, const std::string& escapedPath) {
  return "[Unit]\n"
         "Description=Gateway for LDAP integration\n"
         "ConditionFileIsExecutable=" + path + "\n"
         "\n"
         "[Service]\n"
         "StartLimitInterval=5\n"
         "StartLimitBurst=10\n"
         "ExecStart=" + escapedPath + " \"-run\"\n"
         "Restart=always\n"
         "RestartSec=120\n"
         "EnvironmentFile=-/etc/sysconfig/tarnivell-gateway\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

struct InitCase {
  InitSystem system;
  const char* what;
  std::string definition;
  int mode;
  Lines install, uninstall, start, stop;
};

// One row per init system: where the definition lands below the root, its mode, and the exact stub
// calls install, uninstall, start and stop must make, in order. Upstart and SysV install and
// uninstall through the files alone, with no command.
const InitCase kInitCases[] = {
    {InitSystem::Systemd, "systemd", kSystemdUnit, 0644,
     {"systemctl enable tarnivell-gateway.service", "systemctl daemon-reload"},
     {"systemctl disable tarnivell-gateway.service"},
     {"systemctl start tarnivell-gateway.service"},
     {"systemctl stop tarnivell-gateway.service"}},
    {InitSystem::Upstart, "upstart", "/etc/init/tarnivell-gateway.conf", 0644, {}, {},
     {"initctl start tarnivell-gateway"}, {"initctl stop tarnivell-gateway"}},
    {InitSystem::OpenRC, "openrc", "/etc/init.d/tarnivell-gateway", 0755, {"rc-update add tarnivell-gateway"},
     {"rc-update delete tarnivell-gateway"}, {"rc-service tarnivell-gateway start"},
     {"rc-service tarnivell-gateway stop"}},
    {InitSystem::SysV, "sysv", "/etc/init.d/tarnivell-gateway", 0755, {}, {}, {"service tarnivell-gateway start"},
     {"service tarnivell-gateway stop"}},
};

TEST(InitSystems, InstallStartStopUninstall) {
  for (const InitCase& c : kInitCases) {
    SCOPED_TRACE(c.what);
    Host host(c.system);
    const Service s = host.Make();
    ASSERT_EQ(s.system, c.system);
    const std::string file = host / c.definition;

    EXPECT_EQ(Install(s), "");
    // Order matters: systemd enables the unit before it reloads.
    EXPECT_EQ(host.Calls(), c.install);
    ASSERT_TRUE(Exists(file));
    EXPECT_EQ(ModeOf(file), c.mode);
    const std::string written = ReadFile(file);
    if (c.system == InitSystem::Systemd) {
      // Only the systemd unit is compared whole; the scripts are checked just for the executable
      // and its argument.
      EXPECT_EQ(written, ExpectedUnit(kExecutable, kExecutable));
    }
    EXPECT_NE(written.find(kExecutable), std::string::npos);
    EXPECT_NE(written.find("-run"), std::string::npos);

    // A second install touches nothing and says where the existing definition is.
    host.ClearCalls();
    EXPECT_EQ(Install(s), "Init already exists: " + file);
    EXPECT_EQ(ReadFile(file), written);
    EXPECT_EQ(host.Calls(), Lines{});

    EXPECT_EQ(Start(s), "");
    EXPECT_EQ(Stop(s), "");
    // Start's calls then Stop's, since the record is not cleared between the two.
    Lines controls = c.start;
    controls.insert(controls.end(), c.stop.begin(), c.stop.end());
    EXPECT_EQ(host.Calls(), controls);

    host.ClearCalls();
    EXPECT_EQ(Uninstall(s), "");
    EXPECT_EQ(host.Calls(), c.uninstall);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(Uninstall(s).empty(), false) << "nothing left to uninstall";
  }
}

TEST(InitSystems, ControlCommandEndingNonZeroGivesItsStatus) {
  for (const InitCase& c : kInitCases) {
    SCOPED_TRACE(c.what);
    Host host(c.system);
    const Service s = host.Make();
    // The command's name is the first word of its start call, as systemctl in "systemctl start
    // tarnivell-gateway.service".
    const std::string command = c.start[0].substr(0, c.start[0].find(' '));
    host.FailWith(command, 3);
    // The stub's exit code comes back in the error text: FailWith 3 gives "exit status 3", and the
    // later 77 gives "exit status 77" for stop.
    EXPECT_EQ(Start(s), "exit status 3");
    host.FailWith(command, 77);
    EXPECT_EQ(Stop(s), "exit status 77");
    host.RemoveStub(command);
    // PATH holds only the stub directory, so once the stub is removed the command cannot be found,
    // and the error is its name followed by the system's text.
    EXPECT_EQ(Start(s), command + ": No such file or directory");
  }
}

// Per the cases, the condition line doubles each % but keeps blanks, while ExecStart also writes
// each blank as \x20: "/opt/100% gw/gw" becomes "/opt/100%%\x20gw/gw".
TEST(Systemd, BlanksAreEscapedInTheCommandLineOnly) {
  struct Case {
    std::string path, condition, command;
  } cases[] = {
      {"/opt/tarnivell gateway/bin/tarnivell gw", "/opt/tarnivell gateway/bin/tarnivell gw",
       "/opt/tarnivell\\x20gateway/bin/tarnivell\\x20gw"},
      {"/opt/100% gw/gw", "/opt/100%% gw/gw", "/opt/100%%\\x20gw/gw"},
  };
  for (const Case& c : cases) {
    Host host(InitSystem::Systemd);
    ASSERT_EQ(Install(host.Make(c.path)), "");
    EXPECT_EQ(ReadFile(host / kSystemdUnit), ExpectedUnit(c.condition, c.command)) << c.path;
  }
}

TEST(Systemd, FailingStepAfterWritingKeepsTheUnit) {
  struct Case {
    const char* failingStep;  // systemctl's first argument that makes it fail
    std::string error;
    Lines calls;
  } cases[] = {
      {"enable", "exit status 1", {"systemctl enable tarnivell-gateway.service"}},
      {"daemon-reload", "exit status 4", {"systemctl enable tarnivell-gateway.service", "systemctl daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingStep);
    Host host(InitSystem::Systemd);
    // Adds an early exit when the first argument names the failing step; "exit status
    // 4".substr(12) is "4". The stub records its call before this check, so the failing call still
    // shows in Calls.
    host.Stub("systemctl", std::string("[ \"$1\" = ") + c.failingStep + " ] && exit " + c.error.substr(12));
    const Service s = host.Make();
    EXPECT_EQ(Install(s), c.error);
    EXPECT_EQ(host.Calls(), c.calls);
    // The unit is written before enable runs and stays after either failure, so the next install
    // reports it as already there.
    EXPECT_EQ(ReadFile(host / kSystemdUnit), ExpectedUnit(kExecutable, kExecutable));
    EXPECT_EQ(Install(s), "Init already exists: " + (host / kSystemdUnit));
  }
}

TEST(Uninstall, Failures) {
  struct Case {
    const char* what;
    InitSystem system;
    const char* failing;  // the command made to fail, none when empty
    bool installFirst;
    std::string error, definition;
    bool definitionStays;
  } cases[] = {
      {"systemd: disable fails, the unit stays", InitSystem::Systemd, "systemctl", true, "exit status 5", kSystemdUnit,
       true},
      {"openrc: the script goes before rc-update fails", InitSystem::OpenRC, "rc-update", true, "exit status 5",
       "/etc/init.d/tarnivell-gateway", false},
      {"upstart: no job file", InitSystem::Upstart, "", false, "No such file or directory",
       "/etc/init/tarnivell-gateway.conf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host(c.system);
    const Service s = host.Make();
    if (c.installFirst) {
      ASSERT_EQ(Install(s), "");
    }
    // An empty failing name leaves every stub at status 0; the upstart case skips installing, so
    // uninstall meets a missing job file and returns the system's text.
    if (*c.failing) host.FailWith(c.failing, 5);
    EXPECT_EQ(Uninstall(s), c.error);
    // systemd keeps the unit when disable fails, while OpenRC has already deleted its script
    // before rc-update fails.
    EXPECT_EQ(Exists(host / c.definition), c.definitionStays);
  }
}

TEST(Install, DefinitionDirectoryMissingGivesTheSystemsText) {
  Host host(InitSystem::Systemd);
  fs::remove_all(host / "/etc/systemd");
  // With /etc/systemd removed the unit cannot be created; the system's text is the whole error and
  // no command runs.
  EXPECT_EQ(Install(host.Make()), "No such file or directory");
  EXPECT_EQ(host.Calls(), Lines{});
}

TEST(Install, ExistingEntryOfAnyKindCountsAsExisting) {
  Host host(InitSystem::SysV);
  const std::string script = host / "/etc/init.d/tarnivell-gateway";
  fs::create_symlink("/nonexistent", script);  // dangling: writing through it must not happen
  // Any entry at the script's path, even a link to nothing, stops the install before it writes or
  // links anything, so no rc2.d link appears.
  EXPECT_EQ(Install(host.Make()), "Init already exists: " + script);
  EXPECT_FALSE(Exists(host / "/etc/rc2.d/S50tarnivell-gateway"));
}

TEST(SysV, RunlevelLinksPointAtTheScriptAndStayOnUninstall) {
  Host host(InitSystem::SysV);
  fs::remove_all(host / "/etc/rc4.d");  // cannot be linked: skipped
  const Service s = host.Make();
  ASSERT_EQ(Install(s), "");
  // Start links S50 in runlevels 2, 3 and 5 and kill links K02 in 0, 1 and 6, each a relative link
  // to the script.
  for (const char* link : {"/etc/rc2.d/S50tarnivell-gateway", "/etc/rc3.d/S50tarnivell-gateway",
                           "/etc/rc5.d/S50tarnivell-gateway", "/etc/rc0.d/K02tarnivell-gateway",
                           "/etc/rc1.d/K02tarnivell-gateway", "/etc/rc6.d/K02tarnivell-gateway"}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(fs::is_symlink(host / link));
    EXPECT_EQ(fs::read_symlink(host / link), "../init.d/tarnivell-gateway");
    EXPECT_TRUE(fs::equivalent(host / link, host / "/etc/init.d/tarnivell-gateway"));
  }
  EXPECT_FALSE(Exists(host / "/etc/rc4.d"));
  ASSERT_EQ(Uninstall(s), "");
  // Uninstall removes the script but leaves the links, now dangling; is_symlink does not follow
  // them.
  EXPECT_TRUE(fs::is_symlink(host / "/etc/rc2.d/S50tarnivell-gateway"));
}

// Runs the installed script's start for real, with its pid file moved below the test directory.
// (Its stop is left out: the stopped program would wait as a zombie for a pid 1 that may not reap.)
TEST(SysV, ScriptStartsTheProgramWithItsArgumentsAndRecordsItsPid) {
  Host host(InitSystem::SysV);
  const std::string dir = fs::path(host.bin()).parent_path();
  const std::string exe = dir + "/the gateway";
  // The fake program writes each argument on its own line, then execs sleep so the recorded pid
  // stays the running process; its name holds a blank.
  WriteExecutable(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + dir + "/args'\nexec sleep 600\n");
  ASSERT_EQ(Install(host.Make(exe)), "");
  std::string script;
  for (const std::string& line : gw::testing::Lines(ReadFile(host / "/etc/init.d/tarnivell-gateway"))) {
    // Every line starting pid_file= is replaced, so the copy writes its pid below the test
    // directory.
    script += (line.rfind("pid_file=", 0) == 0 ? "pid_file='" + dir + "/pid'" : line) + "\n";
  }
  gw::testing::WriteFile(dir + "/script", script);
  ::setenv("PATH", "/usr/bin:/bin", 1);  // the script needs cat and sleep

  ASSERT_EQ(gw::testing::RunCommand({"/bin/sh", dir + "/script", "start"}), 0);
  // Polls because start may return before the program has written its arguments; exactly "-run"
  // shows the path with its blank ran as one word.
  EXPECT_TRUE(gw::testing::WaitFor([&] { return ReadFile(dir + "/args") == "-run\n"; }, std::chrono::seconds(10)));
  EXPECT_EQ(gw::testing::RunCommand({"/bin/sh", dir + "/script", "status"}), 0);
  const pid_t pid = std::stoi(ReadFile(dir + "/pid"));
  ASSERT_GT(pid, 1);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}

// The scripts are read by a shell: an awkward path must come out of them as one word, unchanged.
// systemd refuses an executable name with a quote or a backslash in it, escaped or not: such a
// path is refused before anything is written or run.
TEST(Systemd, QuoteOrBackslashInThePathIsRefusedBeforeWriting) {
  for (const std::string path : {"/opt/it's/gw", "/opt/\"gw\"/gw", "/opt/back\\slash/gw"}) {
    SCOPED_TRACE(path);
    Host host(InitSystem::Systemd);
    const std::string error = Install(host.Make(path));
    EXPECT_NE(error.find("quote or a backslash"), std::string::npos) << error;
    EXPECT_FALSE(Exists(host / kSystemdUnit));
    EXPECT_EQ(host.Calls(), Lines{});
  }
}

TEST(Scripts, KeepAnAwkwardExecutablePathWhole) {
  // The path holds a quote, double quotes, a variable and a command substitution; any expansion or
  // splitting by the shell would change the printed lines.
  const std::string exe = "/opt/it's a \"gw\" $HOME `x`/bin/gw";
  struct Case {
    InitSystem system;
    const char* definition;
    const char* assignment;  // the line that names the executable
    const char* print;       // how the test shell then prints what it names
    Lines want;
  } cases[] = {
      {InitSystem::SysV, "/etc/init.d/tarnivell-gateway", "cmd=", "printf '%s\\n' \"$cmd\"", {exe}},
      {InitSystem::OpenRC, "/etc/init.d/tarnivell-gateway", "command=", "printf '%s\\n' \"$command\"", {exe}},
      {InitSystem::Upstart, "/etc/init/tarnivell-gateway.conf", "exec ", "", {exe, "-run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    Host host(c.system);
    ASSERT_EQ(Install(host.Make(exe)), "");
    const std::string text = ReadFile(host / c.definition);
    std::string line;
    for (const std::string& l : gw::testing::Lines(text)) {
      if (l.rfind(c.assignment, 0) == 0) line = l;
    }
    ASSERT_NE(line, "");
    std::string program;
    if (c.system == InitSystem::Upstart) {
      // Drops "exec " (5 characters) and has printf print each word exec would receive on its own
      // line, so the path and -run come out as two lines.
      program = "printf '%s\\n' " + line.substr(5);  // the words that exec would run
    } else {
      EXPECT_EQ(gw::testing::RunCommand({"/bin/sh", "-n", host / c.definition}), 0) << text;
      program = line + "\n" + c.print;
    }
    std::string out;
    ASSERT_EQ(gw::testing::RunCommand({"/bin/sh", "-c", program}, &out), 0);
    EXPECT_EQ(gw::testing::Lines(out), c.want);
  }
}

TEST(Install, ControlCharactersNeverReachADefinition) {
  for (const InitCase& c : kInitCases) {
    SCOPED_TRACE(c.what);
    Host host(c.system);
    // A newline in the path would start a new line in the definition, here a new unit key; every
    // system must refuse it before writing or calling anything.
    EXPECT_NE(Install(host.Make("/opt/gw\nExecStartPre=/bin/evil")), "");
    EXPECT_FALSE(Exists(host / c.definition));
    EXPECT_EQ(host.Calls(), Lines{});
  }
}

TEST(New, NameMustBeAPlainFileName) {
  Host host(InitSystem::Upstart);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"", "service name is empty"},
      {"../evil", "invalid service name \"../evil\""},
      {"a/b", "invalid service name \"a/b\""},
      {"-x", "invalid service name \"-x\""},
      {".hidden", "invalid service name \".hidden\""},
      {"a b", "invalid service name \"a b\""},
      {"tarnivell-gateway", ""},
      {"gw_2.0@x", ""},
  };
  for (const Case& c : cases) {
    // The error starts non-empty so that the valid names also prove New cleared it.
    std::string error = "unset";
    New(Config{c.name, c.name, kDescription, {"-run"}}, Program{}, error);
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Make keeps the given path as is, and the system comes from the upstart marker the Host wrote.
  const Service s = host.Make("/srv/gw/tarnivell-gateway");
  EXPECT_EQ(s.system, InitSystem::Upstart);
  EXPECT_EQ(s.executable, "/srv/gw/tarnivell-gateway");
  EXPECT_EQ(s.config.Arguments, Lines{"-run"});
}

TEST(New, ExecutableIsTheRunningProgram) {
  Host host;
  // Without the override New takes the running program's path; canonical resolves the /proc link
  // for the comparison.
  os::ResetExecutablePathForTest();
  std::string error;
  const Service s = New(Config{kName, kName, kDescription, {"-run"}}, Program{}, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(s.executable, fs::canonical("/proc/self/exe").string());
}

// The service run blocks SIGINT and SIGTERM and the gateway ignores SIGPIPE; a control command
// must not inherit either, or systemctl and the init scripts could not be stopped or interrupted.
TEST(Commands, RunWithCleanSignalState) {
  Host host(InitSystem::Systemd);
  // After its call line the stub appends the SigBlk and SigIgn lines of its own /proc status to
  // the record.
  host.Stub("systemctl",
            "while read k v; do case \"$k\" in SigBlk:|SigIgn:) printf '%s %s\\n' \"$k\" \"$v\";; esac; done "
            "</proc/$$/status >>\"$CALLS\"");
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocks SIGINT and SIGTERM and ignores SIGPIPE in this process, as the service run and gateway
  // do; both are put back right after Start.
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  const std::string error = Start(host.Make());

  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(error, "");
  const Lines calls = host.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "systemctl start tarnivell-gateway.service");
  // An all-zero mask: the stub inherits no blocked signal.
  EXPECT_EQ(calls[1], "SigBlk: 0000000000000000");
  ASSERT_EQ(calls[2].rfind("SigIgn: ", 0), 0u);
  // SigIgn is a hex mask in which bit n-1 stands for signal n; other ignored signals may stay, but
  // SIGPIPE's bit must be clear.
  const unsigned long long ignored = std::stoull(calls[2].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace gw::service::testing
