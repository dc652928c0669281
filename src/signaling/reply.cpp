/*
 * Builds the signaling reply object as it goes on the wire. replyValue writes "command" and
 * "status" first. It then asks payloadMember, which visits the Payload variant, for a member name
 * and a JSON value, and appends that member last. Both list kinds go through listValue, which
 * converts each element with message::ToJson. The caller's key is cleared first and then set to
 * the chosen name, so it ends up empty both for monostate and for the lists, whose member name is
 * the empty string.
 */
#include "src/signaling/reply.h"

namespace gw::signaling {
namespace {

template <class T>
json::Value listValue(const std::optional<std::vector<T>>& list) {
  // An absent list and an empty one differ on the wire: nullopt gives null, while an empty vector
  // gives [].
  if (!list) return json::Value{nullptr};
  json::Array items;
  items.reserve(list->size());
  for (const T& item : *list) items.push_back(message::ToJson(item));
  return json::Value{std::move(items)};
}

// The payload key and value of a reply; no key when there is no payload.
std::optional<std::pair<std::string, json::Value>> payloadMember(const Payload& msg) {
  struct Visitor {
    std::optional<std::pair<std::string, json::Value>> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::pair<std::string, json::Value>> operator()(const message::Config& c) const {
      return std::pair{std::string("config"), message::ToJson(c)};
    }
    std::optional<std::pair<std::string, json::Value>> operator()(std::int64_t n) const {
      return std::pair{std::string("int"), json::Value{n}};
    }
    std::optional<std::pair<std::string, json::Value>> operator()(const std::optional<std::vector<message::Group>>& l) const {
      return std::pair{std::string(), listValue(l)};
    }
    std::optional<std::pair<std::string, json::Value>> operator()(const std::optional<std::vector<message::User>>& l) const {
      return std::pair{std::string(), listValue(l)};
    }
  };
  return std::visit(Visitor{}, msg);
}

}  // namespace

json::Value replyValue(std::int64_t id, std::int64_t status, const Payload& msg, std::string& key) {
  json::Object reply;
  reply.members.emplace_back("command", json::Value{id});
  reply.members.emplace_back("status", json::Value{status});
  key.clear();
  if (auto member = payloadMember(msg)) {
    key = member->first;
    reply.members.push_back(std::move(*member));
  }
  return json::Value{std::move(reply)};
}

}  // namespace gw::signaling
