// The system-service manager: detects the host's init system (systemd, Upstart, OpenRC, SysV),
// writes and removes the service definition, runs the init system's control commands (argument
// vectors, never a shell) and runs the program as a service. No shared state but the test root.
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

// The init system of this host, tried in the order systemd, Upstart, OpenRC, SysV.
InitSystem Detect();

// Makes a service handle; `error` is set (and the handle unusable) when the name is empty.
Service New(const Config& config, const Program& program, std::string& error);

// Each returns the error text, empty on success.
std::string Install(const Service& s);
std::string Uninstall(const Service& s);
std::string Start(const Service& s);
std::string Stop(const Service& s);
// Calls Start of the program, waits for one SIGTERM or SIGINT (which the caller has blocked in
// every thread), calls Stop and returns what it reports.
std::string Run(const Service& s);

// Test seam: every absolute path the manager reads or writes ("/etc/...", "/run/...", "/proc/1/comm",
// "/sbin/...") is taken below `root`. Empty = the real root.
void SetRootForTest(const std::string& root);

}  // namespace gw::service
