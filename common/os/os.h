// What the operating system tells about the running program: its own path and directory.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <string_view>

namespace gw::os {

// The absolute path of the running executable, or nothing when the system cannot tell.
std::optional<std::string> ExecutablePath();

// The directory part of ExecutablePath(); "." when the path cannot be had.
std::string ExecutableDir();

// Owns one file descriptor (or none, -1) and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.fd_);
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held, then holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all of `data` to `fd`, finishing a short write and retrying an interrupted one. Returns
// 0, or the errno of the write that failed (the rest is dropped).
int WriteAll(int fd, std::string_view data);

// The signals that stop the gateway, SIGINT and SIGTERM: blocked in every thread and taken by
// sigwait on one.
sigset_t StopSignals();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so no file the process opens
// later (the log, a socket) takes one of them and receives what is meant for standard output or
// error. Call first thing in main, before any other descriptor is opened.
void OpenStandardDescriptors();

// Test seam: makes ExecutablePath() answer `path` (nothing = "cannot be had") until reset.
void SetExecutablePathForTest(std::optional<std::string> path);
void ResetExecutablePathForTest();

}  // namespace gw::os
