// What the directory tests share: a slapd, the settings pointing at it, the log in a temp dir,
// and a check that no password ever reaches the log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/util.h"

namespace gw::ldap {

// Every password the directory data or the tests use.
inline const std::vector<std::string> kPasswords = {
    testing::Slapd::kServicePassword, testing::Slapd::kRootPassword, "Alice-Pass-1", "Bob-Pass-2", "Erin-Pass-4",
    "Pw-Star", "Pw-Paren", "Pw-Backslash", "Pw-Nul", "Pw-NulPrefix", "wrong-Pass-9"};

struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.level << " " << l.message; }

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::SetExecutablePathForTest(logDir_ / "gateway");
    logger::ResetForTest();
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::SetStdoutForTest(devNull_);
    ResetForTest();
  }
  void TearDown() override {
    Stop();
    ResetForTest();
    SetClockForTest(nullptr);
    SetRequestTimeoutForTest(ldapclient::kRequestTimeout);
    const std::string all = testing::ReadLogs(logDir_.path());
    for (const auto& p : kPasswords) EXPECT_EQ(all.find(p), std::string::npos) << "password in the log: " << p;
    logger::ResetForTest();
    ::close(devNull_);
    os::ResetExecutablePathForTest();
    config::ResetForTest();
  }

  static config::Configuration settings(const testing::Slapd& slapd) {
    config::Configuration c = config::Get();
    c.LDAP.Url = slapd.Url();
    c.LDAP.User = testing::Slapd::kServiceDN;
    c.LDAP.Password = testing::Slapd::kServicePassword;
    c.LDAP.Secure = true;
    return c;
  }
  static void use(const testing::Slapd& slapd) { config::SetForTest(settings(slapd)); }

  // The LDAP lines written since the last call.
  std::vector<LogLine> newLines() {
    std::vector<LogLine> out;
    const std::vector<std::string> lines = testing::Lines(testing::ReadLogs(logDir_.path()));
    for (size_t i = seen_; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      const size_t t1 = l.find('\t');
      const size_t t2 = l.find('\t', t1 + 1);
      if (t1 == std::string::npos || t2 == std::string::npos) continue;
      const std::string module = l.substr(t2 + 1, 16);
      if (module.rfind("LDAP ", 0) != 0) continue;
      out.push_back({l.substr(t1 + 1, t2 - t1 - 1), l.substr(t2 + 1 + 16)});
    }
    seen_ = lines.size();
    return out;
  }

  static LogLine info(std::string m) { return {"INFO", std::move(m)}; }
  static LogLine error(std::string m) { return {"ERROR", std::move(m)}; }
  static std::string connected(const testing::Slapd& slapd) {
    return "connected to '" + slapd.Url() + "' as '" + testing::Slapd::kServiceDN + "' base: 'DC=unit,DC=test'";
  }

 private:
  testing::TempDir logDir_;
  int devNull_ = -1;
  size_t seen_ = 0;
};

// A suite whose cases share one slapd, started once with the options `Options` gives; each case
// starts connected, with the log read so far.
template <testing::SlapdOptions (*Options)()>
class DirectorySuite : public DirectoryTest {
 protected:
  static void SetUpTestSuite() {
    slapd_ = new testing::Slapd(Options());
    ASSERT_TRUE(slapd_->Start()) << slapd_->error();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    DirectoryTest::SetUp();
    use(*slapd_);
    ASSERT_TRUE(Connect());
    newLines();
  }
  // With the access log on: the search bases slapd received since `from` (an offset into its
  // log), in order.
  static std::vector<std::string> searchedBases(size_t from) {
    std::vector<std::string> out;
    const std::string log = slapd_->AccessLog().substr(from);
    for (size_t at = log.find("SRCH base=\""); at != std::string::npos; at = log.find("SRCH base=\"", at + 1)) {
      const size_t start = at + 11;
      out.push_back(log.substr(start, log.find('"', start) - start));
    }
    return out;
  }
  static inline testing::Slapd* slapd_ = nullptr;
};

}  // namespace gw::ldap
