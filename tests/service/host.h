// A pretend host for the service manager: a temporary root that looks like one init system, and
// stub control commands first (and alone) on PATH that record their argument vectors.
#pragma once

#include <string>
#include <vector>

#include "common/service/service.h"
#include "tests/fixtures/util.h"

namespace gw::service::testing {

inline constexpr const char* kName = "tarnivell-gateway";
inline constexpr const char* kDescription = "Gateway for LDAP integration";
inline constexpr const char* kExecutable = "/usr/local/bin/tarnivell-gateway";

class Host {
 public:
  // A root with the usual /etc directories and the tell-tale of `system` (none for SysV).
  explicit Host(InitSystem system = InitSystem::SysV);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The test root, and a path below it.
  const std::string& root() const { return root_; }
  std::string operator/(const std::string& absolute) const { return root_ + absolute; }
  const std::string& bin() const { return bin_; }

  // Makes the stub `name` on PATH: it records its call, runs `extra` (shell built-ins only; "$CALLS"
  // names the record file) and exits with the status set by FailWith, else 0.
  void Stub(const std::string& name, const std::string& extra = "");
  void RemoveStub(const std::string& name);
  // Makes the stub `name` end with `status` from now on.
  void FailWith(const std::string& name, int status);
  // Every stub call so far, one line each: the command's name and its arguments, blank-separated.
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // A handle made by New for the service the product installs, with `executable` as the
  // running program's path.
  Service Make(const std::string& executable = kExecutable);

 private:
  gw::testing::TempDir dir_;
  std::string root_, bin_, record_, oldPath_;
};

// Writes `text` to `path` with `mode`, making the directories above it.
void WriteExecutable(const std::string& path, const std::string& text, int mode = 0755);
int ModeOf(const std::string& path);
bool Exists(const std::string& path);

}  // namespace gw::service::testing
