// Pieces the service manager's sources share: paths below the test root, the command runner and
// the texts of the four definitions. Not for use outside common/service.
#pragma once

#include <string>
#include <vector>

#include "common/service/service.h"

namespace gw::service::detail {

// `path` (absolute) below the root set for tests; unchanged on the real root.
std::string Under(const std::string& path);

// Runs `argv` (argv[0] found on PATH unless it holds a slash) with a clean signal mask and the
// common signals at their default action, waits for it, and returns "" when it exited with 0,
// "exit status N" when it exited with N, or a text saying why it could not run or how it died.
// With `output`, its standard output is collected there and its standard input and error go to
// /dev/null; without, it shares the caller's.
std::string RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// The definition files. Each assumes CheckDefinitionTexts(s) reported nothing.
std::string SystemdUnit(const Service& s);
std::string UpstartJob(const Service& s);
std::string OpenRCScript(const Service& s);
std::string SysVScript(const Service& s);

// Why the texts of `s` cannot be written into a definition file (empty when they can).
std::string CheckDefinitionTexts(const Service& s);

}  // namespace gw::service::detail
