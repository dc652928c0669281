// What the end-to-end tests share: one slapd for the suite, a TLS WebSocket server per test, a
// config.json pointing at both, and readings of the gateway's log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/gateway_process.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace gw {

using namespace std::chrono_literals;
using testing::GatewayProcess;

inline const std::string kHello = R"({"command":0,"config":{"version":"0.1.40"},"status":0})";

// "LEVEL\tModule          message" of each log line, the time cut off.
inline std::vector<std::string> untimed(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& l : testing::Lines(log)) {
    const size_t tab = l.find('\t');
    if (tab != std::string::npos) out.push_back(l.substr(tab + 1));
  }
  return out;
}

inline std::string line(const std::string& level, const std::string& module, const std::string& message) {
  std::string m = module;
  m.resize(16, ' ');
  return level + "\t" + m + message;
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

class GatewayEndToEnd : public testing::SlapdSuite {
 protected:

  std::string config() const {
    return R"({"server":{"host":"127.0.0.1:)" + std::to_string(server_.port()) + R"(","token":")" + server_.token() +
           R"(","secure":false},"LDAP":{"url":")" + slapd_->Url() + R"(","user":")" + testing::Slapd::kServiceDN +
           R"(","password":")" + testing::Slapd::kServicePassword + R"("}})";
  }

  // Neither the token nor a password may reach the log or standard output.
  static void expectNoSecrets(const GatewayProcess& gw, const std::vector<std::string>& secrets) {
    const std::string all = gw.Logs() + gw.Stdout();
    for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << "secret leaked: " << s;
  }

  // Starts the gateway and waits until both links are up, its hello taken.
  void startConnected(GatewayProcess& gw) {
    gw.Start();
    ASSERT_TRUE(server_.WaitConnections(1));
    ASSERT_EQ(server_.PopMessage().value_or(""), kHello);
    ASSERT_TRUE(gw.WaitForLog("connected to signaling server", 10s));
    ASSERT_TRUE(gw.WaitForLog("LDAP            connected to", 10s));
  }

  testing::WsServer server_;
};

}  // namespace gw
