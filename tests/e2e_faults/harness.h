// The whole gateway under test: a real slapd, the TLS signaling server and the built binary with a
// config.json pointing at both. Every test ends by checking that no secret reached the log or the
// standard output.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <iostream>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/gateway_process.h"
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

class Gateway : public ::testing::Test {
 protected:
  static constexpr const char* kGroupDN = "CN=G,OU=Example,DC=unit,DC=test";
  static constexpr const char* kLogin = "alice";
  static constexpr const char* kPassword = "Alice-Pass-1";

  void SetUp() override {
    ASSERT_TRUE(slapd_.Start()) << slapd_.error();
    secrets_ = {ws_.token(), gw::testing::Slapd::kServicePassword, kPassword};
  }

  void TearDown() override {
    if (gateway_ && gateway_->Running()) {
      gateway_->Signal(SIGTERM);
      EXPECT_EQ(gateway_->Wait(60s), 0) << "the gateway did not stop cleanly";
    }
    if (gateway_) {
      const std::string logs = gateway_->Logs();
      if (HasFailure()) {
        const auto lines = gw::testing::Lines(logs);
        for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
        // Sanitizer reports go to standard error.
        for (int run = 1; run <= 3; ++run) {
          const std::string err = gw::testing::ReadFile(gateway_->dir() + "/stdout." + std::to_string(run) + ".err");
          if (!err.empty()) std::cerr << "standard error:\n" << err.substr(0, 20000) << "\n";
        }
      }
      const std::string out = gateway_->Stdout();
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret is in the log: " << secret;
        EXPECT_EQ(out.find(secret), std::string::npos) << "a secret is on standard output: " << secret;
      }
    }
  }

  // Starts the gateway and waits for its hello on the first connection.
  void startGateway(const std::vector<std::string>& env = {}) {
    boost::json::object cfg{
        {"server", {{"host", "127.0.0.1:" + std::to_string(ws_.port())}, {"token", ws_.token()}, {"secure", false}}},
        {"LDAP", {{"url", slapd_.Url()}, {"user", gw::testing::Slapd::kServiceDN},
                  {"password", gw::testing::Slapd::kServicePassword}, {"secure", true}}}};
    gateway_ = std::make_unique<gw::testing::GatewayProcess>(boost::json::serialize(cfg));
    gateway_->Start({}, env);
    ASSERT_TRUE(ws_.WaitConnections(1, 30s));
    expectHello();
  }

  void expectHello() {
    const auto msg = ws_.PopMessage(30s);
    ASSERT_TRUE(msg) << "no hello";
    EXPECT_EQ(*msg, R"({"command":0,"config":{"version":"0.1.40"},"status":0})");
  }

  // Every other login password the test sends is a secret too.
  void addSecret(const std::string& s) { secrets_.push_back(s); }

  gw::testing::Slapd slapd_;
  gw::testing::WsServer ws_;
  std::unique_ptr<gw::testing::GatewayProcess> gateway_;
  std::vector<std::string> secrets_;
};

}  // namespace gw::e2e
