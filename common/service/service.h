// The system-service manager: detects the host's init system (systemd, Upstart, OpenRC, SysV),
// writes and removes the service definition, runs the init system's control commands (argument
// vectors, never a shell) and runs the program as a service. Its only shared state, the test root and
// the detected init system, is guarded by one internal mutex.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace gw::service {

enum class InitSystem { Systemd, Upstart, OpenRC, SysV };

struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;
};

// The program's start and stop callbacks; each returns an error text, empty for none.
struct Program {
  std::function<std::string()> Start;
  std::function<std::string()> Stop;
};

struct Service {
  Config config;
  Program program;
  InitSystem system = InitSystem::SysV;
  std::string executable;  // absolute path of the running executable
};

// The init system of this host, tried in the order systemd, Upstart, OpenRC, SysV. Probed at the
// first call and kept for the rest of the process.
InitSystem Detect();

// Makes a service handle for the detected init system and the running executable; `error` is set
// (and the handle unusable) when the name is empty, or is not a plain file name (letters, digits,
// "-", "_", ".", "@"; not starting with "-" or ".").
Service New(const Config& config, const Program& program, std::string& error);

// Each returns the error text, empty on success: "Init already exists: <path>" (install, when the
// definition file is there), "exit status N" (a control command ended with N), "<command>: <reason>"
// (a command that could not be run), or the system's error text (a file not written or deleted).
// Install writes the definition only when none exists; a failing step after the writing leaves it.
std::string Install(const Service& s);
std::string Uninstall(const Service& s);
std::string Start(const Service& s);
std::string Stop(const Service& s);
// Calls Start of the program and returns its error at once; otherwise waits with sigwait for one
// SIGTERM or SIGINT, calls Stop and returns what it reports. The caller must have blocked SIGINT
// and SIGTERM (pthread_sigmask) in every thread that exists when Run is called, best in main
// before any thread starts; else a signal may reach another thread and end the process. Run
// blocks them in its own thread before Start, so threads that Start creates inherit the mask. They
// stay blocked when Run returns.
std::string Run(const Service& s);

// Test seam: every absolute path the manager reads or writes ("/etc/...", "/run/...", "/proc/1/comm",
// "/sbin/...") is taken below `root`. Empty = the real root. Also forgets the detected init system,
// so the next Detect (or New) probes below the new root. Commands are still found on PATH.
void SetRootForTest(const std::string& root);

}  // namespace gw::service
