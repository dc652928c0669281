// What the dispatcher and the handlers read out of one command message: the command number, the
// command key and the handlers' request records. Plain reads, no I/O and no log, so they can be
// driven directly with hostile bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace gw::signaling {

struct GroupUsersRequest {
  std::string DN;
};

struct LoginRequest {
  std::string Login;
  std::string Password;
};

// Each read fills what it can and returns the reader's error text, empty when the read was clean.
std::string readCommandHeader(std::string_view msg, std::int64_t& command);
std::string readGroupUsersRequest(std::string_view msg, GroupUsersRequest& request);
std::string readLoginRequest(std::string_view msg, LoginRequest& request);

// The first of "rgroups", "rgroupusers", "rlogin" among the present keys; empty when none is.
std::string_view commandKey(const std::unordered_set<std::string>& present);

}  // namespace gw::signaling
