// The JSON writer on a 10,000-user "rgroupusers" reply against Boost.JSON's serializer on the same
// data, and the reads every command message goes through (generic read, command header).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/format/format.h"
#include "common/json/json.h"
#include "src/message/message.h"
#include "src/signaling/commands.h"

namespace {

using namespace gw;

std::vector<message::User> Users(int n) {
  std::vector<message::User> users;
  // The reserve makes the n push_backs below run without reallocating the vector.
  users.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Every tenth user (i = 0, 10, 20, ...) takes the first pattern, whose bytes above 0x7F mix
    // non-ASCII text into otherwise plain ASCII names. The zero-padded index makes each name
    // unique, for example "User Number 00007".
    const std::string name = (i % 10 == 0 ? format::Sprintf("J\xc3\xbcrgen M\xc3\xbcller %05d", i)
                                          : format::Sprintf("User Number %05d", i));
    users.push_back({format::Sprintf("CN=%s,OU=Staff,OU=People,DC=unit,DC=test", name), name,
                     format::Sprintf("user%05d@unit.test", i), format::Sprintf("user%05d", i),
                     format::Sprintf("user%05d@mail.unit.test", i), 1893456000 + i, 512});
  }
  return users;
}

// Converts each user with message::ToJson into one array, then appends "command", "status" and the
// array under the empty key, in that order, to the object's members.
json::Value Reply(const std::vector<message::User>& users) {
  json::Array list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back(message::ToJson(u));
  json::Object reply;
  reply.members.emplace_back("command", json::Value{std::int64_t{18}});
  reply.members.emplace_back("status", json::Value{std::int64_t{0}});
  reply.members.emplace_back("", json::Value{std::move(list)});
  return json::Value{std::move(reply)};
}

// Builds the same reply with Boost.JSON for comparison. boost::json::object keeps insertion order,
// so here the empty key comes before "command" and "status", unlike in Reply. The byte counts stay
// comparable; the key order does not.
boost::json::value BoostReply(const std::vector<message::User>& users) {
  boost::json::array list;
  list.reserve(users.size());
  for (const auto& u : users) {
    list.push_back(boost::json::object{{"dn", u.DN},
                                       {"name", u.Name},
                                       {"login", u.Login},
                                       {"samlogin", u.SamLogin},
                                       {"email", u.Email},
                                       {"expires", u.Expires},
                                       {"status_control", u.StatusControl}});
  }
  boost::json::object reply;
  reply[""] = std::move(list);
  reply["command"] = 18;
  reply["status"] = 0;
  return reply;
}

// The function-local static is built on the first call only, so every benchmark shares one
// 10,000-user vector and none of them times its construction.
const std::vector<message::User>& TenThousand() {
  static const std::vector<message::User> users = Users(10000);
  return users;
}

void BM_MarshalUsers(benchmark::State& state) {
  // The reply value is built once, outside the timed loop, so this measure covers serialization
  // alone.
  const json::Value reply = Reply(TenThousand());
  std::string out;
  for (auto _ : state) {
    // clear() keeps the string's capacity, so after the first iteration Marshal writes without
    // growing the buffer.
    out.clear();
    json::Marshal(reply, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Every iteration produces the same text, so the size of the last output times the iteration
  // count gives the total bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MarshalUsers)->Unit(benchmark::kMillisecond);

// What a reply costs the handler: records to values, then the text.
void BM_BuildAndMarshalUsers(benchmark::State& state) {
  const auto& users = TenThousand();
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string and a fresh Reply in each iteration put both the allocation and the
    // record-to-value conversion inside the timed loop.
    std::string out;
    json::Marshal(Reply(users), out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildAndMarshalUsers)->Unit(benchmark::kMillisecond);

void BM_BoostSerializeUsers(benchmark::State& state) {
  const boost::json::value reply = BoostReply(TenThousand());
  size_t bytes = 0;
  for (auto _ : state) {
    // serialize returns a new string on each call, so this includes an allocation per iteration,
    // like BM_BuildAndMarshalUsers but without building the value.
    std::string out = boost::json::serialize(reply);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoostSerializeUsers)->Unit(benchmark::kMillisecond);

const std::string kLogin =
    R"({"command":19,"rlogin":{"login":"user00042@unit.test","password":"correct horse battery staple"}})";

void BM_ReadGenericLogin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::ReadGeneric(kLogin, signaling::kCommandKeys));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogin.size()));
}
BENCHMARK(BM_ReadGenericLogin);

void BM_ReadHeaderLogin(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t command = 0;
    // Only "command" is bound, so the rest of the message is read without being stored.
    benchmark::DoNotOptimize(json::Read(kLogin, {{"command", &command}}, json::Trailing::Reject));
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogin.size()));
}
BENCHMARK(BM_ReadHeaderLogin);

void BM_ReadLoginRequest(benchmark::State& state) {
  for (auto _ : state) {
    std::string login, password;
    // The nested Record binds the two fields inside the "rlogin" object. The strings are declared
    // inside the loop, so each iteration starts from empty ones.
    benchmark::DoNotOptimize(json::Read(
        kLogin, {{"rlogin", json::Record{{"login", &login}, {"password", &password}}}}, json::Trailing::Reject));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLogin.size()));
}
BENCHMARK(BM_ReadLoginRequest);

// A large message read generically: the cost on the worker's task before it reads again.
void BM_ReadGenericLargeMessage(benchmark::State& state) {
  std::string text;
  const json::Value reply = Reply(TenThousand());
  // Marshals once, before the loop, to get the text; only ReadGeneric is timed.
  json::Marshal(reply, text);
  for (auto _ : state) benchmark::DoNotOptimize(json::ReadGeneric(text, signaling::kCommandKeys));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadGenericLargeMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
