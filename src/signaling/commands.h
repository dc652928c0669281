// What a command message says: its number, which command it carries, and the handler's request
// record. Plain readings of the message bytes, no I/O; a reader error is logged (module
// "Signaling") as "failed to parse json %s" and the read goes on with what was filled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace gw::signaling {

enum class Command { None, Groups, GroupUsers, Login };

// The member names that carry a command, in the order they are tested; the generic read of a
// message keeps only these.
inline constexpr std::string_view kCommandKeys[] = {"rgroups", "rgroupusers", "rlogin"};

struct GroupUsersRequest {
  struct {
    std::string DN;
  } RGroupUsers;
};

struct LoginRequest {
  struct {
    std::string Login;
    std::string Password;
  } RLogin;
};

// The command number of a message; 0 when none can be read (logged).
std::int64_t getCommnadID(const std::string& msg);

// The first of "rgroups", "rgroupusers", "rlogin" among the present member names.
Command commandOf(const std::unordered_set<std::string>& present);

GroupUsersRequest readGroupUsersRequest(const std::string& data);
LoginRequest readLoginRequest(const std::string& data);

}  // namespace gw::signaling
