// What the fault tests share: the shared harness for the real executable with a slapd of the case's
// own, and the replies and commands of the signaling protocol.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/gateway_process.h"
#include "tests/fixtures/gateway_run.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/ws_server.h"

namespace gw::e2e {

using namespace std::chrono_literals;

struct Reply {
  std::int64_t command = -1;
  std::int64_t status = -1;
  bool hello = false;
};

// One message from the gateway read as a reply; nothing when it is not one.
inline std::optional<Reply> parseReply(const std::string& text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::object& o = v.as_object();
  const auto* command = o.if_contains("command");
  const auto* status = o.if_contains("status");
  if (!command || !status || !command->is_int64() || !status->is_int64()) return std::nullopt;
  return Reply{command->as_int64(), status->as_int64(), o.contains("config")};
}

inline std::string loginCommand(std::int64_t id, const std::string& login, const std::string& password) {
  boost::json::object o{{"command", id}, {"rlogin", boost::json::object{{"login", login}, {"password", password}}}};
  return boost::json::serialize(o);
}
inline std::string groupUsersCommand(std::int64_t id, const std::string& dn) {
  return boost::json::serialize(boost::json::object{{"command", id}, {"rgroupusers", boost::json::object{{"dn", dn}}}});
}
inline std::string groupsCommand(std::int64_t id) {
  return boost::json::serialize(boost::json::object{{"command", id}, {"rgroups", boost::json::object{}}});
}

// Each case has its own slapd, which it may stop and start again.
class Gateway : public gw::testing::GatewayRun {
 protected:
  static constexpr const char* kGroupDN = "CN=G,OU=Example,DC=unit,DC=test";
  static constexpr const char* kLogin = "alice";
  static constexpr const char* kPassword = "Alice-Pass-1";

  void SetUp() override {
    GatewayRun::SetUp();
    ASSERT_TRUE(slapd_.Start()) << slapd_.error();
  }
  const gw::testing::Slapd& slapd() const override { return slapd_; }

  // Starts the gateway and waits for its hello on the first connection.
  void startGateway(const std::vector<std::string>& env = {}) {
    gateway_ = &launch(config());
    startConnected(*gateway_, env);
  }

  gw::testing::Slapd slapd_;
  gw::testing::GatewayProcess* gateway_ = nullptr;
};

}  // namespace gw::e2e
