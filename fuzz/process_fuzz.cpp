// Hostile bytes through the dispatch read path (generic read, command number, command key, the
// handlers' request records) and through the reply writer, whose replies must be the exact bytes of
// the wire format. Starts no task and touches no network.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"
#include "src/message/message.h"
#include "src/signaling/reply.h"
#include "src/signaling/commands.h"

namespace {

using namespace gw;

void readPath(std::string_view view) {
  const std::string msg(view);
  const auto present = json::ReadGeneric(msg, signaling::kCommandKeys);
  (void)signaling::getCommnadID(msg);
  if (!present) return;
  switch (signaling::commandOf(*present)) {
    case signaling::Command::GroupUsers: (void)signaling::readGroupUsersRequest(msg); break;
    case signaling::Command::Login: (void)signaling::readLoginRequest(msg); break;
    case signaling::Command::Groups:
    case signaling::Command::None: break;
  }
}

std::string marshal(std::int64_t id, std::int64_t status, const signaling::Payload& payload) {
  std::string key, out;
  json::Marshal(signaling::replyValue(id, status, payload, key), out);
  return out;
}

// The reply writer fed with arbitrary texts: after two numbers, the bytes are cut into up to seven
// texts at 0xFF. Each reply must be exactly the bytes the wire format gives for its values,
// written here from that format: members in ascending key order, records in field order, texts
// quoted by the wire rules.
void writePath(const std::uint8_t* data, std::size_t size) {
  std::int64_t id = 0, status = 0;
  if (size >= 16) {
    std::memcpy(&id, data, 8);
    std::memcpy(&status, data + 8, 8);
  }
  std::vector<std::string> texts(7);
  std::size_t t = 0;
  for (std::size_t i = size >= 16 ? 16 : 0; i < size; ++i) {
    if (data[i] == 0xFF && t + 1 < texts.size()) { ++t; continue; }
    texts[t].push_back(static_cast<char>(data[i]));
  }
  using fuzz::Quoted;
  const std::string command = "\"command\":" + std::to_string(id), st = "\"status\":" + std::to_string(status);

  fuzz::Check(marshal(id, status, message::Config{texts[0]}) ==
                  "{" + command + ",\"config\":{\"version\":" + Quoted(texts[0]) + "}," + st + "}",
              "hello differs from the wire format");

  const message::User user{texts[0], texts[1], texts[2], texts[3], texts[4], id, status};
  const std::string userJson = "{\"dn\":" + Quoted(texts[0]) + ",\"name\":" + Quoted(texts[1]) +
                               ",\"login\":" + Quoted(texts[2]) + ",\"samlogin\":" + Quoted(texts[3]) +
                               ",\"email\":" + Quoted(texts[4]) + ",\"expires\":" + std::to_string(id) +
                               ",\"status_control\":" + std::to_string(status) + "}";
  fuzz::Check(marshal(id, status, std::optional<std::vector<message::User>>{{user, user}}) ==
                  "{\"\":[" + userJson + "," + userJson + "]," + command + "," + st + "}",
              "user list differs from the wire format");
  fuzz::Check(marshal(id, status, std::optional<std::vector<message::User>>{}) == "{\"\":null," + command + "," + st + "}",
              "absent user list differs from the wire format");

  const message::Group group{texts[5], texts[6], texts[0]};
  fuzz::Check(marshal(id, status, std::optional<std::vector<message::Group>>{{group}}) ==
                  "{\"\":[{\"dn\":" + Quoted(texts[5]) + ",\"name\":" + Quoted(texts[6]) + ",\"type\":" +
                      Quoted(texts[0]) + "}]," + command + "," + st + "}",
              "group list differs from the wire format");
  fuzz::Check(marshal(id, status, std::int64_t{status}) == "{" + command + ",\"int\":" + std::to_string(status) + "," + st + "}",
              "login reply differs from the wire format");
  fuzz::Check(marshal(id, status, signaling::Payload{}) == "{" + command + "," + st + "}",
              "reply without payload differs from the wire format");
}

}  // namespace

// The readings log a warning for a mistyped value: to a real log file, emptied after each input.
namespace {
const fuzz::Sandbox* sandbox = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sandbox = &fuzz::MakeSandbox("process_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  readPath(msg);
  writePath(data, size);
  (void)::truncate(sandbox->logFile.c_str(), 0);
  return 0;
}
