// What the signaling tests share: one slapd for the suite, a fresh TLS WebSocket server per test,
// the settings pointing at both, on the shared test environment (whose end checks that neither the
// token nor a password is logged).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/signaling/api.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace gw::signaling {

class SignalingTest : public testing::SlapdSuiteOn<testing::GatewayTest> {
 protected:
  void SetUp() override {
    SlapdSuiteOn::SetUp();
    server_ = std::make_unique<testing::WsServer>();
    addSecret(server_->token());
    config::SetForTest(settings());
  }

  void TearDown() override {
    stopAll();
    sync::WaitIdle(std::chrono::seconds(10));
    SlapdSuiteOn::TearDown();
    server_.reset();
  }

  config::Configuration settings() const {
    config::Configuration c = config::Get();
    c.Server.Host = "127.0.0.1:" + std::to_string(server_->port());
    c.Server.Token = server_->token();
    c.Server.Secure = false;
    c.LDAP.Url = slapd_->Url();
    c.LDAP.User = testing::Slapd::kServiceDN;
    c.LDAP.Password = testing::Slapd::kServicePassword;
    c.LDAP.Secure = true;
    c.Version = std::string(config::kVersion);
    return c;
  }

  // Starts both workers as the run does and takes the first hello.
  std::string startAll() {
    signaling::Init();
    signalingStarted_ = true;
    ldap::Init();
    ldapStarted_ = true;
    EXPECT_TRUE(server_->WaitConnections(1));
    std::string hello = server_->PopMessage().value_or("<no hello>");
    // The worker logs the connection just after the hello went out.
    EXPECT_TRUE(waitLine("Signaling", "INFO connected to signaling server " + settings().Server.Host));
    return hello;
  }
  void stopAll() {
    if (ldapStarted_) ldap::Stop();
    ldapStarted_ = false;
    if (signalingStarted_) signaling::Stop();
    signalingStarted_ = false;
  }
  bool signalingRunning() const { return signalingStarted_; }
  void stopSignalingOnly() {
    signaling::Stop();
    signalingStarted_ = false;
  }
  void startSignalingOnly() {
    signaling::Init();
    signalingStarted_ = true;
  }

  // Sends one command and returns the next message the server receives.
  std::string ask(const std::string& command) {
    server_->SendText(command);
    return server_->PopMessage().value_or("<no reply>");
  }

  // "LEVEL message" of the log lines of `module`, in order.
  std::vector<std::string> lines(const std::string& module) const {
    std::vector<std::string> out;
    for (const testing::LogLine& l : testing::LogLines(logs(), module)) out.push_back(l.level + " " + l.message);
    return out;
  }
  bool waitLine(const std::string& module, const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return testing::WaitFor(
        [&] {
          for (const auto& l : lines(module))
            if (l == line) return true;
          return false;
        },
        timeout);
  }

  testing::WsServer& server() { return *server_; }


 private:
  std::unique_ptr<testing::WsServer> server_;
  bool signalingStarted_ = false;
  bool ldapStarted_ = false;
};

}  // namespace gw::signaling
