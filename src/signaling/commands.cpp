/*
 * Pulls from a signaling message what dispatch needs: its id, which command key it carries, and
 * each request's fields. A parse error is only logged as a warning, so the caller always gets a
 * value to go on with.
 */
#include "src/signaling/commands.h"

#include "common/json/json.h"
#include "common/logger/logger.h"

namespace gw::signaling {
namespace {

void read(const std::string& data, const json::Record& record) {
  if (std::string error = json::Read(data, record, json::Trailing::Reject); !error.empty())
    logger::Warning("Signaling", "failed to parse json %s", error);
}

}  // namespace

std::int64_t getCommnadID(const std::string& msg) {
  std::int64_t command = 0;
  const json::Record header{{"command", &command}};
  // Text after the JSON value makes the read fail, and the id then falls back to 0.
  if (std::string error = json::Read(msg, header, json::Trailing::Reject); !error.empty()) {
    logger::Warning("Signaling", "failed to parse json %s", error);
    return 0;
  }
  return command;
}

// Keys are checked in this fixed order, so a message carrying several command keys is taken as the
// first one listed here.
Command commandOf(const std::unordered_set<std::string>& present) {
  if (present.count("rgroups")) return Command::Groups;
  if (present.count("rgroupusers")) return Command::GroupUsers;
  if (present.count("rlogin")) return Command::Login;
  return Command::None;
}

GroupUsersRequest readGroupUsersRequest(const std::string& data) {
  GroupUsersRequest r;
  read(data, {{"rgroupusers", json::Record{{"dn", &r.RGroupUsers.DN}}}});
  return r;
}

LoginRequest readLoginRequest(const std::string& data) {
  LoginRequest r;
  read(data, {{"rlogin", json::Record{{"login", &r.RLogin.Login}, {"password", &r.RLogin.Password}}}});
  return r;
}

}  // namespace gw::signaling
