/*
 * Reads command messages by binding the caller's fields into a json::Record and passing it to
 * json::Read with trailing bytes rejected. Each read returns the reader's error text. Request
 * fields sit one level down, under "rgroupusers" or "rlogin".
 */
#include "src/signaling/request.h"

#include "common/json/json.h"

namespace gw::signaling {

std::string readCommandHeader(std::string_view msg, std::int64_t& command) {
  const json::Record header{{"command", &command}};
  return json::Read(msg, header, json::Trailing::Reject);
}

std::string readGroupUsersRequest(std::string_view msg, GroupUsersRequest& request) {
  const json::Record record{{"rgroupusers", json::Record{{"dn", &request.DN}}}};
  return json::Read(msg, record, json::Trailing::Reject);
}

std::string readLoginRequest(std::string_view msg, LoginRequest& request) {
  const json::Record record{{"rlogin", json::Record{{"login", &request.Login}, {"password", &request.Password}}}};
  return json::Read(msg, record, json::Trailing::Reject);
}

// The order is fixed and does not depend on the set's order: with both "rgroups" and "rlogin"
// present, the result is "rgroups".
std::string_view commandKey(const std::unordered_set<std::string>& present) {
  // Tested in this order; the first present one wins.
  static constexpr std::string_view kKeys[] = {"rgroups", "rgroupusers", "rlogin"};
  for (std::string_view key : kKeys) {
    if (present.count(std::string(key)) != 0) return key;
  }
  return {};
}

}  // namespace gw::signaling
