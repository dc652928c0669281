// What the end-to-end tests share: one slapd for the suite, the shared harness for the real
// executable (a TLS WebSocket server per test, a config.json pointing at both), and readings of
// the gateway's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/gateway_process.h"
#include "tests/fixtures/gateway_run.h"
#include "tests/fixtures/log_lines.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"

namespace gw {

using namespace std::chrono_literals;
using testing::GatewayProcess;
using testing::kHello;

// "LEVEL\tModule          message" of each log line, the time cut off.
inline std::vector<std::string> untimed(const std::string& log) { return testing::UntimedLines(log); }

inline std::string line(const std::string& level, const std::string& module, const std::string& message) {
  return testing::Untimed(level, module, message);
}

inline bool contains(const std::vector<std::string>& lines, const std::string& l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// A memory figure of `pid` from /proc (field "VmHWM:" the peak, "VmRSS:" the present) in KiB; 0
// when it cannot be read.
long memoryKiB(pid_t pid, const std::string& field);

// Whether this build carries a sanitizer, whose shadow memory and quarantine make memory figures
// meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

class GatewayEndToEnd : public testing::SlapdSuiteOn<testing::GatewayRun> {
 protected:
  const testing::Slapd& slapd() const override { return *slapd_; }
};

}  // namespace gw
