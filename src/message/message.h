// The payload records of the signaling messages and their JSON form (fields in declaration order).
#pragma once

#include <cstdint>
#include <string>

#include "common/json/json.h"

namespace gw::message {

// The hello payload.
struct Config {
  std::string Version;
};

// One directory group or organisational unit.
struct Group {
  std::string DN;
  std::string Name;
  std::string Type;
};

// One directory user.
struct User {
  std::string DN;
  std::string Name;
  std::string Login;
  std::string SamLogin;
  std::string Email;
  std::int64_t Expires = 0;        // seconds since 1970-01-01 UTC
  std::int64_t StatusControl = 0;  // account-control flags
};

json::Value ToJson(const Config& c);
json::Value ToJson(const Group& g);
json::Value ToJson(const User& u);

}  // namespace gw::message
