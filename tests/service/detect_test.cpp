/*
 * Checks how Detect picks the init system from a test host's files. A systemd runtime directory or
 * a pid 1 named exactly systemd wins first. Next come upstart, through its udev bridge or an
 * initctl whose version banner names upstart, and then OpenRC, through an executable openrc-init
 * on PATH or an inittab line that runs openrc sysinit. SysV is the result when none of these
 * match. The second test shows that the result is kept until the root is set again, and that
 * Host::Make uses the kept value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/service/service.h"
#include "tests/service/host.h"

namespace gw::service::testing {
namespace {

namespace fs = std::filesystem;
using gw::testing::WriteFile;

TEST(Detect, EachRuleAndTheirOrder) {
  // The fake initctl prints the banner only for exactly one argument, --version; any other
  // invocation prints nothing.
  const auto initctl = [](const std::string& banner) {
    return [banner](Host& h) {
      // Answers only the exact argument vector the probe must use.
      WriteExecutable(h / "/sbin/initctl",
                      "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = --version ] && printf '%s\\n' '" + banner + "'\n");
    };
  };
  const auto comm = [](const std::string& text) {
    return [text](Host& h) {
      fs::create_directories(h / "/proc/1");
      WriteFile(h / "/proc/1/comm", text);
    };
  };
  const auto inittab = [](const std::string& text) { return [text](Host& h) { WriteFile(h / "/etc/inittab", text); }; };
  const auto systemdDir = [](Host& h) { fs::create_directories(h / "/run/systemd/system"); };
  const auto udevBridge = [](Host& h) { WriteFile(h / "/sbin/upstart-udev-bridge", ""); };
  const auto openrcInit = [](Host& h) { h.Stub("openrc-init"); };

  struct Case {
    const char* what;
    std::vector<std::function<void(Host&)>> setup;
    InitSystem want;
  } cases[] = {
      {"nothing known", {}, InitSystem::SysV},
      {"systemd runtime directory", {systemdDir}, InitSystem::Systemd},
      {"systemd path is a file, not a directory",
       {[](Host& h) {
         fs::create_directories(h / "/run/systemd");
         WriteFile(h / "/run/systemd/system", "");
       }},
       InitSystem::SysV},
      {"pid 1 is systemd, with blanks and CR LF", {comm(" systemd\r\n")}, InitSystem::Systemd},
      {"pid 1 is systemd, no line feed", {comm("systemd")}, InitSystem::Systemd},
      {"pid 1 is another init", {comm("init\n")}, InitSystem::SysV},
      {"pid 1 name only begins with systemd", {comm("systemd-x\n")}, InitSystem::SysV},
      {"upstart udev bridge", {udevBridge}, InitSystem::Upstart},
      {"initctl of upstart", {initctl("initctl (upstart 1.12.1)")}, InitSystem::Upstart},
      {"initctl of something else", {initctl("initctl (busybox)")}, InitSystem::SysV},
      {"initctl that cannot run", {[](Host& h) { WriteFile(h / "/sbin/initctl", "initctl (upstart"); }},
       InitSystem::SysV},
      {"openrc-init on PATH", {openrcInit}, InitSystem::OpenRC},
      {"openrc-init on PATH but not executable",
       {[](Host& h) { WriteExecutable(h.bin() + "/openrc-init", "", 0644); }},
       InitSystem::SysV},
      {"inittab runs openrc sysinit", {inittab("id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n")},
       InitSystem::OpenRC},
      {"inittab runs openrc boot only", {inittab("::sysinit:/sbin/openrc boot\n")}, InitSystem::SysV},
      {"inittab parts on two lines", {inittab("::sysinit:/sbin/openrc\nsysinit\n")}, InitSystem::SysV},
      {"inittab parts out of order", {inittab("::sysinit:sysinit openrc\n")}, InitSystem::SysV},
      {"systemd before upstart and openrc", {openrcInit, udevBridge, systemdDir}, InitSystem::Systemd},
      {"upstart before openrc", {openrcInit, initctl("initctl (upstart 1.12.1)")}, InitSystem::Upstart},
      {"openrc before sysv", {inittab("::sysinit:/sbin/openrc sysinit\n")}, InitSystem::OpenRC},
  };
  for (const Case& c : cases) {
    // Each case builds its own Host, and the expectations rely on Detect judging that host's files
    // alone.
    Host host;
    for (const auto& step : c.setup) step(host);
    EXPECT_EQ(Detect(), c.want) << c.what;
  }
}

TEST(Detect, KeptUntilTheRootIsSetAgain) {
  Host host;
  EXPECT_EQ(Detect(), InitSystem::SysV);
  fs::create_directories(host / "/run/systemd/system");
  // The directory added after the first call is ignored: Detect returns the result it already
  // found.
  EXPECT_EQ(Detect(), InitSystem::SysV);
  EXPECT_EQ(host.Make().system, InitSystem::SysV);
  // Setting the root again discards the kept result, so the next detection sees the systemd
  // directory.
  SetRootForTest(host.root());
  EXPECT_EQ(host.Make().system, InitSystem::Systemd);
}

}  // namespace
}  // namespace gw::service::testing
