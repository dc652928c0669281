// The service manager's operations: the definition file and control commands of each init system,
// and the run under the service manager. Holds no state of its own.
#include "common/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format/format.h"
#include "common/os/os.h"
#include "common/service/detail.h"

namespace gw::service {
namespace {

constexpr mode_t kUnitMode = 0644;
constexpr mode_t kScriptMode = 0755;

// Where the definition lives on a real system; detail::Under puts it below a test root.
std::string definitionPath(const Service& s) {
  const std::string& name = s.config.Name;
  switch (s.system) {
    case InitSystem::Systemd:
      return "/etc/systemd/system/" + name + ".service";
    case InitSystem::Upstart:
      return "/etc/init/" + name + ".conf";
    case InitSystem::OpenRC:
    case InitSystem::SysV:
      break;
  }
  return "/etc/init.d/" + name;
}

std::string definitionText(const Service& s) {
  switch (s.system) {
    case InitSystem::Systemd:
      return detail::SystemdUnit(s);
    case InitSystem::Upstart:
      return detail::UpstartJob(s);
    case InitSystem::OpenRC:
      return detail::OpenRCScript(s);
    case InitSystem::SysV:
      break;
  }
  return detail::SysVScript(s);
}

mode_t definitionMode(const Service& s) {
  return s.system == InitSystem::OpenRC || s.system == InitSystem::SysV ? kScriptMode : kUnitMode;
}

// A name is used as a file name and as an argument of the control commands: it must not leave its
// directory nor read as an option.
std::string checkName(const std::string& name) {
  if (name.empty()) return "service name is empty";
  if (name[0] == '-' || name[0] == '.') return format::Sprintf("invalid service name %q", name);
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '@';
    if (!plain) return format::Sprintf("invalid service name %q", name);
  }
  return "";
}

// Creates `path` with `text` unless something, even a dangling link, is already there (O_EXCL
// decides that and the creation at once). A file left half written would block every later
// install, so a failed write removes it again.
std::string writeNew(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return format::Sprintf("Init already exists: %s", path);
    return std::strerror(errno);
  }
  int failure = os::WriteAll(fd, text);
  if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;  // the umask may have cut bits
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return std::strerror(failure);
  }
  return "";
}

std::string removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? "" : std::strerror(errno);
}

// Runs the commands one after another and stops at the first that fails.
std::string runAll(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) {
    std::string error = detail::RunCommand(argv);
    if (!error.empty()) return error;
  }
  return "";
}

// S50 links start the service in the multi-user runlevels, K02 links stop it early on the way
// down. Relative targets resolve the same below any root.
void linkRunlevels(const std::string& name) {
  const std::string target = "../init.d/" + name;
  for (const char* level : {"2", "3", "4", "5"}) {
    const std::string link = detail::Under(format::Sprintf("/etc/rc%s.d/S50%s", level, name));
    (void)::symlink(target.c_str(), link.c_str());  // a link that cannot be made is skipped
  }
  for (const char* level : {"0", "1", "6"}) {
    const std::string link = detail::Under(format::Sprintf("/etc/rc%s.d/K02%s", level, name));
    (void)::symlink(target.c_str(), link.c_str());
  }
}

std::string control(const Service& s, const std::string& action) {
  const std::string& name = s.config.Name;
  switch (s.system) {
    case InitSystem::Systemd:
      return detail::RunCommand({"systemctl", action, name + ".service"});
    case InitSystem::Upstart:
      return detail::RunCommand({"initctl", action, name});
    case InitSystem::OpenRC:
      return detail::RunCommand({"rc-service", name, action});
    case InitSystem::SysV:
      break;
  }
  return detail::RunCommand({"service", name, action});
}

}  // namespace

Service New(const Config& config, const Program& program, std::string& error) {
  Service s;
  s.config = config;
  s.program = program;
  error = checkName(config.Name);
  if (!error.empty()) return s;
  s.system = Detect();
  s.executable = os::ExecutablePath().value_or("");
  return s;
}

std::string Install(const Service& s) {
  if (std::string error = detail::CheckDefinitionTexts(s); !error.empty()) return error;
  const std::string path = detail::Under(definitionPath(s));
  if (std::string error = writeNew(path, definitionText(s), definitionMode(s)); !error.empty()) return error;

  const std::string& name = s.config.Name;
  switch (s.system) {
    case InitSystem::Systemd:
      return runAll({{"systemctl", "enable", name + ".service"}, {"systemctl", "daemon-reload"}});
    case InitSystem::Upstart:
      return "";
    case InitSystem::OpenRC:
      return detail::RunCommand({"rc-update", "add", name});
    case InitSystem::SysV:
      linkRunlevels(name);
      return "";
  }
  return "";
}

std::string Uninstall(const Service& s) {
  const std::string path = detail::Under(definitionPath(s));
  const std::string& name = s.config.Name;
  switch (s.system) {
    case InitSystem::Systemd:
      if (std::string error = detail::RunCommand({"systemctl", "disable", name + ".service"}); !error.empty()) {
        return error;
      }
      return removeFile(path);
    case InitSystem::OpenRC:
      if (std::string error = removeFile(path); !error.empty()) return error;
      return detail::RunCommand({"rc-update", "delete", name});
    case InitSystem::Upstart:
    case InitSystem::SysV:
      break;
  }
  return removeFile(path);
}

std::string Start(const Service& s) { return control(s, "start"); }

std::string Stop(const Service& s) { return control(s, "stop"); }

std::string Run(const Service& s) {
  const sigset_t stopSignals = os::StopSignals();
  // Blocked here too, so every thread that Start creates inherits the mask.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (s.program.Start) {
    if (std::string error = s.program.Start(); !error.empty()) return error;
  }
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  return s.program.Stop ? s.program.Stop() : "";
}

}  // namespace gw::service
