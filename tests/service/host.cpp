/*
 * Builds a throwaway host for the service tests. It lays out a temporary root holding the /etc
 * init directories and the marker of one init system. It also makes a bin directory of shell
 * stubs, which becomes the whole PATH, and a record file where each stub appends its own call. The
 * constructor writes all of this, then swaps PATH and points the service code at the root; the
 * destructor restores PATH and resets the test seams. Stub, FailWith and RemoveStub change a
 * stub's behaviour, Calls and ClearCalls read and reset the record, and Make builds a Service
 * through New for a chosen executable path.
 */
#include "tests/service/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/os/os.h"
#include "tests/fixtures/gateway_test.h"

namespace gw::service::testing {

namespace fs = std::filesystem;

void WriteExecutable(const std::string& path, const std::string& text, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  gw::testing::WriteFile(path, text);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int ModeOf(const std::string& path) {
  struct stat st;
  // Masks to the permission and special bits and drops the file type, so a regular file at 0100644
  // gives 0644; gives -1 when stat fails.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool Exists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// dir_ is declared before the path members, so the temporary directory exists when they are built
// from it.
Host::Host(InitSystem system)
    : root_(dir_ / "root"), bin_(dir_ / "bin"), record_(dir_ / "calls") {
  for (const char* d : {"/etc/systemd/system", "/etc/init", "/etc/init.d", "/etc/rc0.d", "/etc/rc1.d",
                        "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d", "/etc/rc6.d", "/sbin"}) {
    fs::create_directories(root_ + d);
  }
  fs::create_directories(bin_);
  gw::testing::WriteFile(record_, "");
  for (const char* c : {"systemctl", "initctl", "rc-update", "rc-service", "service"}) Stub(c);
  switch (system) {
    case InitSystem::Systemd:
      fs::create_directories(root_ + "/run/systemd/system");
      break;
    case InitSystem::Upstart:
      gw::testing::WriteFile(root_ + "/sbin/upstart-udev-bridge", "");
      break;
    case InitSystem::OpenRC:
      Stub("openrc-init");
      break;
    case InitSystem::SysV:
      break;
  }
  // Only the stubs: no command of the real host can be reached, nor can its openrc-init be seen.
  const char* path = std::getenv("PATH");
  oldPath_ = path ? path : "";
  ::setenv("PATH", bin_.c_str(), 1);
  SetRootForTest(root_);
}

Host::~Host() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  gw::testing::ResetSeams();
}

void Host::Stub(const std::string& name, const std::string& extra) {
  const std::string status = "'" + bin_ + "/status.'\"${0##*/}\"";
  const std::string record =
      "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >>\"$CALLS\"\n";
  WriteExecutable(bin_ + "/" + name, "#!/bin/sh\nCALLS='" + record_ + "'\n" + record + extra + "\nst=0\n" +
                                         "if [ -f " + status + " ]; then read st <" + status + "; fi\n" +
                                         "exit \"$st\"\n");
}

void Host::RemoveStub(const std::string& name) { fs::remove(bin_ + "/" + name); }

void Host::FailWith(const std::string& name, int status) {
  gw::testing::WriteFile(bin_ + "/status." + name, std::to_string(status) + "\n");
}

std::vector<std::string> Host::Calls() const { return gw::testing::Lines(gw::testing::ReadFile(record_)); }

void Host::ClearCalls() { gw::testing::WriteFile(record_, ""); }

Service Host::Make(const std::string& executable) {
  os::SetExecutablePathForTest(executable);
  std::string error;
  Service s = New(Config{kName, kName, kDescription, {"-run"}}, Program{}, error);
  EXPECT_EQ(error, "");
  return s;
}

}  // namespace gw::service::testing
