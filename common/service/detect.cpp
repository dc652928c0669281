// Init-system detection, done once per process and kept, and the root below which every system
// path is taken (only ever changed by tests). Both guarded by `_mutex`.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/service/detail.h"
#include "common/service/service.h"
#include "common/text/text.h"

namespace gw::service {
namespace {

std::mutex _mutex;
std::string _root;                    // "" = the real root
std::optional<InitSystem> _detected;  // cleared when the root changes

std::string rootNow() {
  std::lock_guard lock(_mutex);
  return _root;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}


// An executable regular file named `name` in one of the PATH directories (an empty entry is the
// current directory, as the shell has it).
bool onSearchPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end == begin ? "." : path.substr(begin, end - begin);
    struct stat st;
    const std::string file = dir + "/" + name;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
    begin = end + 1;
  }
  return false;
}

// Whether one line of `text` matches "::sysinit:.*openrc.*sysinit": the three parts in that order
// within a line ("." never crosses a line feed). Taking each part's first place after the previous
// one finds a match whenever there is one.
bool inittabNamesOpenRC(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find("::sysinit:");
    if (a == std::string::npos) continue;
    const size_t b = line.find("openrc", a + 10);
    if (b == std::string::npos) continue;
    if (line.find("sysinit", b + 6) != std::string::npos) return true;
  }
  return false;
}

bool isSystemd() {
  if (isDirectory(detail::Under("/run/systemd/system"))) return true;
  const std::optional<std::string> comm = readFile(detail::Under("/proc/1/comm"));
  return comm && text::Trim(*comm, " \r\n") == "systemd";
}

bool isUpstart() {
  if (exists(detail::Under("/sbin/upstart-udev-bridge"))) return true;
  const std::string initctl = detail::Under("/sbin/initctl");
  if (!exists(initctl)) return false;
  std::string output;
  detail::RunCommand({initctl, "--version"}, &output);  // a failed run leaves no tell-tale output
  return output.find("initctl (upstart") != std::string::npos;
}

bool isOpenRC() {
  if (onSearchPath("openrc-init")) return true;
  const std::optional<std::string> inittab = readFile(detail::Under("/etc/inittab"));
  return inittab && inittabNamesOpenRC(*inittab);
}

InitSystem detectNow() {
  if (isSystemd()) return InitSystem::Systemd;
  if (isUpstart()) return InitSystem::Upstart;
  if (isOpenRC()) return InitSystem::OpenRC;
  return InitSystem::SysV;
}

}  // namespace

namespace detail {
std::string Under(const std::string& path) { return rootNow() + path; }
}  // namespace detail

InitSystem Detect() {
  {
    std::lock_guard lock(_mutex);
    if (_detected) return *_detected;
  }
  // Probed without the lock: the probe reads the root itself and may run initctl. Two first
  // callers at once both probe the same host and store the same answer.
  const InitSystem found = detectNow();
  std::lock_guard lock(_mutex);
  if (!_detected) _detected = found;
  return *_detected;
}

void SetRootForTest(const std::string& root) {
  std::lock_guard lock(_mutex);
  _root = root;
  while (!_root.empty() && _root.back() == '/') _root.pop_back();
  _detected.reset();
}

}  // namespace gw::service
