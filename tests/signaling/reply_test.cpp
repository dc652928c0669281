// The exact bytes of every reply shape the signaling server receives.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "src/signaling/api.h"

namespace gw::signaling {
namespace {

// Builds the reply value and marshals it; the key string replyValue also fills is not examined.
std::string bytes(std::int64_t id, std::int64_t status, const Payload& p) {
  std::string out;
  std::string key;
  json::Marshal(replyValue(id, status, p, key), out);
  return out;
}

TEST(Reply, ShapesByteForByte) {
  const message::Group staff{"CN=Staff,OU=Groups,DC=unit,DC=test", "Staff", "top"};
  // The name and email hold <, > and & to show that escaping.
  const message::User user{"CN=P,DC=unit,DC=test", "P <x>", "p@unit.test", "p", "p&q@unit.test", -11644473600, 512};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"hello", bytes(0, 0, message::Config{"0.1.40"}), R"({"command":0,"config":{"version":"0.1.40"},"status":0})"},
      {"groups", bytes(17, 0, std::optional<std::vector<message::Group>>{{staff}}),
       R"({"":[{"dn":"CN=Staff,OU=Groups,DC=unit,DC=test","name":"Staff","type":"top"}],"command":17,"status":0})"},
      {"groups none", bytes(17, 0, Payload{}), R"({"command":17,"status":0})"},
      {"groups failed", bytes(17, 2, Payload{}), R"({"command":17,"status":2})"},
      {"users none", bytes(18, 0, std::optional<std::vector<message::User>>{}), R"({"":null,"command":18,"status":0})"},
      {"users failed", bytes(18, 1, std::optional<std::vector<message::User>>{}), R"({"":null,"command":18,"status":1})"},
      {"users one", bytes(18, 0, std::optional<std::vector<message::User>>{{user}}),
       R"({"":[{"dn":"CN=P,DC=unit,DC=test","name":"P \u003cx\u003e","login":"p@unit.test","samlogin":"p",)"
       R"("email":"p\u0026q@unit.test","expires":-11644473600,"status_control":512}],"command":18,"status":0})"},
      {"login", bytes(19, 0, std::int64_t{0}), R"({"command":19,"int":0,"status":0})"},
      {"login refused", bytes(-5, 1, std::int64_t{1}), R"({"command":-5,"int":1,"status":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace gw::signaling
