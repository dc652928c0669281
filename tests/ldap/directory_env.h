// What the directory tests share: the shared test environment, a slapd and the settings pointing
// at it, and the directory worker's log lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/ldap/api.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"

namespace gw::ldap {

using testing::LogLine;

class DirectoryTest : public testing::GatewayTest {
 protected:
  void TearDown() override {
    Stop();
    testing::GatewayTest::TearDown();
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
    const std::vector<testing::LogLine> lines = testing::LogLines(logs());
    for (size_t i = seen_; i < lines.size(); ++i)
      if (lines[i].module == "LDAP") out.push_back(line(lines[i].level, lines[i].message));
    seen_ = lines.size();
    return out;
  }

  // A line of the directory worker, compared without its time.
  static LogLine line(std::string level, std::string m) { return {"", std::move(level), "LDAP", std::move(m)}; }
  static LogLine info(std::string m) { return line("INFO", std::move(m)); }
  static LogLine error(std::string m) { return line("ERROR", std::move(m)); }
  static std::string connected(const testing::Slapd& slapd) {
    return "connected to '" + slapd.Url() + "' as '" + testing::Slapd::kServiceDN + "' base: 'DC=unit,DC=test'";
  }

 private:
  size_t seen_ = 0;
};

// A suite whose cases share one slapd, started once with the options `Options` gives; each case
// starts connected, with the log read so far.
template <testing::SlapdOptions (*Options)()>
class DirectorySuite : public testing::SlapdSuiteOn<DirectoryTest, Options> {
 protected:
  using testing::SlapdSuiteOn<DirectoryTest, Options>::slapd_;
  void SetUp() override {
    DirectoryTest::SetUp();
    DirectoryTest::use(*slapd_);
    ASSERT_TRUE(Connect());
    DirectoryTest::newLines();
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
};

}  // namespace gw::ldap
