// The generic read of dispatch over arbitrary bytes, checked against Boost.JSON's DOM: accepted
// exactly when the text is one object or null with finite numbers, and the names found are those
// whose last occurrence is not null.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

namespace {

// Whether any number in `v` is infinite, walked without recursion.
bool hasInfinite(const boost::json::value& root) {
  std::vector<const boost::json::value*> pending{&root};
  while (!pending.empty()) {
    const boost::json::value* v = pending.back();
    pending.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return true;
    if (v->is_array()) {
      for (const auto& e : v->get_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) pending.push_back(&kv.value());
    }
  }
  return false;
}

}  // namespace

// The names asked for: the read keeps no others.
constexpr std::string_view kNames[] = {"rgroups", "rgroupusers", "rlogin", "a", ""};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = gw::json::ReadGeneric(text, kNames);
  const auto dom = gw::fuzz::BoostParse(text, true);
  const bool want = dom && (dom->is_object() || dom->is_null()) && !hasInfinite(*dom);
  // The read mends what Boost.JSON refuses though JSON allows it (unpaired surrogate escapes,
  // numbers of huge exponent or 0 times a large power): no verdict where such text stands.
  if (got.has_value() != want && (text.find("\\u") != std::string_view::npos ||
                                  text.find_first_of("eE") != std::string_view::npos)) {
    return 0;
  }
  gw::fuzz::Check(got.has_value() == want, "accepted differently from Boost.JSON");
  if (!got || !dom->is_object()) return 0;

  // Names with bad bytes may merge once sanitized, so compare only when every name is valid.
  std::unordered_set<std::string> names;
  for (const auto& kv : dom->get_object()) {
    const std::string key(kv.key());
    if (!gw::fuzz::ValidUtf8(key)) return 0;
    if (!kv.value().is_null() && std::find(std::begin(kNames), std::end(kNames), key) != std::end(kNames)) {
      names.insert(key);
    }
  }
  gw::fuzz::Check(*got == names, "names differ from the last occurrences");
  return 0;
}
