// The reply object of the signaling protocol exactly as it goes on the wire: "command", "status"
// and the payload under its payload key. Plain values, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.h"
#include "src/message/message.h"

namespace gw::signaling {

// What a reply carries under its payload key: nothing, the hello's Config ("config"), the login
// status ("int"), or a group or user list (the empty key; an absent list is written as null).
using Payload = std::variant<std::monostate, message::Config, std::int64_t,
                             std::optional<std::vector<message::Group>>, std::optional<std::vector<message::User>>>;

// The reply object; `key` receives the payload key ("" without a payload and for the lists).
json::Value replyValue(std::int64_t id, std::int64_t status, const Payload& msg, std::string& key);

}  // namespace gw::signaling
