// Executable path from /proc/self/exe (with a seam for tests), whole writes, standard descriptors.
#include "common/os/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace gw::os {
namespace {
// Guards the test override; ExecutablePath reads the override under this lock, but calls readlink
// without it.
std::mutex _mutex;
// Tells "overridden to nothing" apart from "not overridden", which an empty _override alone cannot
// show.
bool _overridden = false;
std::optional<std::string> _override;
}  // namespace

std::optional<std::string> ExecutablePath() {
  {
    std::lock_guard lock(_mutex);
    if (_overridden) return _override;
  }
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not terminate the text, and a result that fills the whole buffer may be cut
  // short, so it counts as unknown.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  const std::optional<std::string> path = ExecutablePath();
  if (!path) return ".";
  const size_t slash = path->rfind('/');
  if (slash == std::string::npos) return ".";
  // A path directly under the root, such as "/gw", gives "/" rather than an empty directory.
  if (slash == 0) return "/";
  return path->substr(0, slash);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that accepts no bytes would loop forever, so it ends with EIO.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fcntl reports as closed (EBADF) is filled; any other failure leaves
    // it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken: the one just found closed, as the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    // When /dev/null lands on some other number, that extra descriptor is closed again.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void SetExecutablePathForTest(std::optional<std::string> path) {
  std::lock_guard lock(_mutex);
  _overridden = true;
  _override = std::move(path);
}

void ResetExecutablePathForTest() {
  std::lock_guard lock(_mutex);
  _overridden = false;
  _override.reset();
}

}  // namespace gw::os
