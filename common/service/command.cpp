// Runs the init system's commands: posix_spawn with an argument vector, never a shell, so no
// name or path can be read as shell syntax.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format/format.h"
#include "common/os/os.h"
#include "common/service/detail.h"

extern char** environ;

namespace gw::service::detail {
namespace {

// Enough for any "--version" banner; the rest is read and dropped so the child never blocks.
constexpr size_t kOutputLimitBytes = 64 * 1024;

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
};

// The caller may block SIGINT/SIGTERM in every thread (the service run does) and ignore SIGPIPE;
// both would be inherited across exec, so the child starts with an empty mask and the defaults.
void cleanSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void drain(int fd, std::string& output) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const size_t room = kOutputLimitBytes - std::min(kOutputLimitBytes, output.size());
    output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

std::string describeEnd(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : format::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return format::Sprintf("signal: %s", strsignal(WTERMSIG(status)));
  return format::Sprintf("wait status %d", status);
}

}  // namespace

std::string RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty() || argv[0].empty()) return "no command to run";
  os::Fd readEnd, writeEnd;
  Actions actions;
  if (output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::strerror(errno);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.a, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
  }
  Attributes attr;
  cleanSignals(&attr.a);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool searchPath = argv[0].find('/') == std::string::npos;
  pid_t pid = -1;
  const int rc = searchPath ? posix_spawnp(&pid, args[0], &actions.a, &attr.a, args.data(), environ)
                            : posix_spawn(&pid, args[0], &actions.a, &attr.a, args.data(), environ);
  writeEnd.reset();  // so the read below ends when the child (and its children) close theirs
  if (rc != 0) return format::Sprintf("%s: %s", argv[0], std::strerror(rc));
  if (output) drain(readEnd.get(), *output);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return format::Sprintf("%s: %s", argv[0], std::strerror(errno));
  }
  return describeEnd(status);
}

}  // namespace gw::service::detail
