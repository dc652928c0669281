// Hostile bytes through the dispatch read path (generic read, command number, command key, the
// handlers' request records) and through the reply writer; the reply must always be valid JSON that
// reads back to what was put in. Starts no task and touches no network.
#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/os/os.h"
#include "src/message/message.h"
#include "src/signaling/reply.h"
#include "src/signaling/commands.h"

namespace {

using namespace gw;

[[noreturn]] void fail(const char* what) {
  __builtin_printf("invariant broken: %s\n", what);
  std::abort();
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing beyond U+10FFFF).
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; min = 0x10000; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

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

// A strict parser (valid UTF-8 only) must take the reply, and so must the generic read.
boost::json::value parseStrict(const std::string& reply) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(reply, ec);
  if (ec || !parsed.is_object()) fail("reply is not a JSON object");
  if (!json::ReadGeneric(reply, signaling::kCommandKeys)) fail("reply refused by the generic read");
  return parsed;
}

// The reply writer fed with arbitrary texts: after two numbers, the bytes are cut into up to seven texts at 0xFF.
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

  // The hello reads back through the record reader.
  const std::string hello = marshal(id, status, message::Config{texts[0]});
  std::string version;
  std::int64_t gotId = 0, gotStatus = 0;
  const json::Record record{{"command", &gotId}, {"status", &gotStatus}, {"config", json::Record{{"version", &version}}}};
  if (!json::Read(hello, record, json::Trailing::Reject).empty()) fail("hello does not read back");
  if (gotId != id || gotStatus != status) fail("numbers changed");
  if (validUtf8(texts[0]) && version != texts[0]) fail("text changed");

  const message::User user{texts[0], texts[1], texts[2], texts[3], texts[4], id, status};
  const std::string users = marshal(id, status, std::optional<std::vector<message::User>>{{user}});
  const boost::json::value parsed = parseStrict(users);
  const boost::json::object& u = parsed.at("").as_array().at(0).as_object();
  const char* keys[] = {"dn", "name", "login", "samlogin", "email"};
  for (int k = 0; k < 5; ++k) {
    if (validUtf8(texts[k]) && u.at(keys[k]).as_string() != texts[k]) fail("user text changed");
  }
  if (u.at("expires").to_number<std::int64_t>() != id) fail("expires changed");

  const message::Group group{texts[5], texts[6], texts[0]};
  const boost::json::value groups = parseStrict(marshal(id, status, std::optional<std::vector<message::Group>>{{group}}));
  const boost::json::object& g = groups.at("").as_array().at(0).as_object();
  if (validUtf8(texts[5]) && g.at("dn").as_string() != texts[5]) fail("group text changed");
  if (validUtf8(texts[6]) && g.at("name").as_string() != texts[6]) fail("group text changed");
  (void)marshal(id, status, std::int64_t{status});
  (void)marshal(id, status, signaling::Payload{});
}

}  // namespace

// The readings log a warning for a mistyped value: without an executable path the logger has no
// folder, and a line it cannot write to the file goes nowhere else either.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::SetExecutablePathForTest(std::nullopt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  readPath(msg);
  writePath(data, size);
  return 0;
}
