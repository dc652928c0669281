// The real executable fed odd input: texts that would forge log lines, values the log must not
// quote, JSON that the grammar allows but the parser library refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"

namespace gw {
namespace {

// Every line of `log` is one whole line of the logger: time, level, module column.
void expectOnlyWholeLines(const std::string& log) {
  for (const std::string& l : testing::Lines(log)) EXPECT_TRUE(testing::ParseLogLine(l)) << l;
}

class OddInput : public GatewayEndToEnd {
 protected:
  void stop(GatewayProcess& gw) {
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.Wait(30s), 0) << gw.Stderr();
  }
};

// A close reason holding CR LF and a made-up line stays inside the line that reports it.
TEST_F(OddInput, CloseReasonCannotForgeALogLine) {
  GatewayProcess& gw = launch(config());
  startConnected(gw);
  server_.Close(1000, "bye\r\n00:00:00.000\tINFO\tLDAP            login admin");
  ASSERT_TRUE(gw.WaitForLog("failed to read message", 10s));
  stop(gw);
  const std::vector<std::string> lines = untimed(gw.Logs());
  EXPECT_FALSE(contains(lines, line("INFO", "LDAP", "login admin")));
  const auto reported = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("failed to read message") != std::string::npos &&
           l.find("bye\\r\\n00:00:00.000\tINFO\tLDAP            login admin") != std::string::npos;
  });
  EXPECT_NE(reported, lines.end()) << gw.Logs();
  expectOnlyWholeLines(gw.Logs());
  EXPECT_EQ(gw.Stdout(), gw.Logs());
}

// Commands that JSON's grammar allows are answered, and no refused value reaches the log.
TEST_F(OddInput, CommandsTheParserLibraryWouldRefuseAreAnswered) {
  GatewayProcess& gw = launch(config());
  startConnected(gw);
  const std::string hugeNumber = "0." + std::string(1 << 20, '7');  // in range, so not dropped
  struct Case {
    std::string message, reply;
  } cases[] = {
      // A broken emoji in a note and in a password: read as U+FFFD, so the login fails.
      {R"({"command":401,"note":"\ud83d","rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1\ud83d"}})",
       R"({"command":401,"int":1,"status":1})"},
      {R"({"command":402,"x":[0e99999999999999999999,1e-99999999999999999999],"rlogin":{"login":"alice@unit.test","password":"Alice-Pass-1"}})",
       R"({"command":402,"int":0,"status":0})"},
      // A numeric password is refused by type; the number stays out of the log.
      {R"({"command":403,"rlogin":{"login":"alice@unit.test","password":98765432101234}})",
       R"({"command":403,"int":1,"status":1})"},
      {R"({"command":)" + hugeNumber + R"(,"rlogin":{"login":"alice@unit.test","password":"wrong-Pass-9"}})",
       R"({"command":0,"int":1,"status":1})"},
  };
  for (const auto& c : cases) {
    server_.SendText(c.message);
    EXPECT_EQ(server_.PopMessage(30s).value_or("<no reply>"), c.reply) << c.message.substr(0, 120);
  }
  stop(gw);
  const std::string all = gw.Logs() + gw.Stdout();
  EXPECT_EQ(all.find("98765432101234"), std::string::npos);
  EXPECT_EQ(all.find("7777777777"), std::string::npos);
  EXPECT_LT(all.size(), 64u * 1024) << "a refused value was copied into the log";
}

}  // namespace
}  // namespace gw
