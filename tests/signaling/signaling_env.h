// What the signaling tests share: one slapd for the suite, a fresh TLS WebSocket server per test,
// the settings pointing at both, the log in a temp dir, and the check that no secret is logged.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "common/socket/connection.h"
#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/signaling/api.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace gw::signaling {

class SignalingTest : public testing::SlapdSuite {
 protected:

  void SetUp() override {
    os::SetExecutablePathForTest(logDir_ / "gateway");
    logger::ResetForTest();
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::SetStdoutForTest(devNull_);
    ldap::ResetForTest();
    server_ = std::make_unique<testing::WsServer>();
    config::SetForTest(settings());
  }

  void TearDown() override {
    stopAll();
    socket::SetDialTimeoutForTest(socket::kDialTimeout);
    sync::WaitIdle(std::chrono::seconds(10));
    const std::string all = testing::ReadLogs(logDir_.path());
    for (const std::string& secret : {server_->token(), std::string(testing::Slapd::kServicePassword),
                                      std::string("Alice-Pass-1"), std::string("wrong-Pass-9")})
      EXPECT_EQ(all.find(secret), std::string::npos) << "secret in the log: " << secret;
    server_.reset();
    ldap::ResetForTest();
    logger::ResetForTest();
    ::close(devNull_);
    os::ResetExecutablePathForTest();
    config::ResetForTest();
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

  std::string logs() const { return testing::ReadLogs(logDir_.path()); }
  // The messages of the log lines of `module`, in order.
  std::vector<std::string> lines(const std::string& module) const {
    std::vector<std::string> out;
    for (const std::string& l : testing::Lines(logs())) {
      const size_t t1 = l.find('\t');
      const size_t t2 = t1 == std::string::npos ? t1 : l.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      std::string col = l.substr(t2 + 1, 16);
      if (col.substr(0, module.size()) != module || (col.size() > module.size() && col[module.size()] != ' ')) continue;
      out.push_back(l.substr(t1 + 1, t2 - t1 - 1) + " " + l.substr(t2 + 1 + 16));
    }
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
  testing::TempDir logDir_;
  int devNull_ = -1;
  std::unique_ptr<testing::WsServer> server_;
  bool signalingStarted_ = false;
  bool ldapStarted_ = false;
};

}  // namespace gw::signaling
