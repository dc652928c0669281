// What the operating system tells about the running program: its own path and directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw::os {

// The absolute path of the running executable, or nothing when the system cannot tell.
std::optional<std::string> ExecutablePath();

// The directory part of ExecutablePath(); "." when the path cannot be had.
std::string ExecutableDir();

// Writes all of `data` to `fd`, finishing a short write and retrying an interrupted one; a
// failure drops the rest silently (callers never report a failed write).
void WriteAll(int fd, std::string_view data);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so no file the process opens
// later (the log, a socket) takes one of them and receives what is meant for standard output or
// error. Call first thing in main, before any other descriptor is opened.
void OpenStandardDescriptors();

// Test seam: makes ExecutablePath() answer `path` (nothing = "cannot be had") until reset.
void SetExecutablePathForTest(std::optional<std::string> path);
void ResetExecutablePathForTest();

}  // namespace gw::os
