/*
 * Turns the payload records into JSON objects for replies, one field per member, keys in lowercase
 * rather than the member names.
 */
#include "src/message/message.h"

namespace gw::message {

json::Value ToJson(const Config& c) {
  return json::Value{json::Fields{{{"version", json::Value{c.Version}}}}};
}

json::Value ToJson(const Group& g) {
  return json::Value{json::Fields{{
      {"dn", json::Value{g.DN}},
      {"name", json::Value{g.Name}},
      {"type", json::Value{g.Type}},
  }}};
}

// The keys drop the capitals: SamLogin goes out as "samlogin" and StatusControl as
// "status_control".
json::Value ToJson(const User& u) {
  return json::Value{json::Fields{{
      {"dn", json::Value{u.DN}},
      {"name", json::Value{u.Name}},
      {"login", json::Value{u.Login}},
      {"samlogin", json::Value{u.SamLogin}},
      {"email", json::Value{u.Email}},
      {"expires", json::Value{u.Expires}},
      {"status_control", json::Value{u.StatusControl}},
  }}};
}

}  // namespace gw::message
