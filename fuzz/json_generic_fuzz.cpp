// The generic read of dispatch over arbitrary bytes, checked against a reading of its own made from
// Boost.JSON's parser events with every member kept: accepted exactly when the text is one object or
// null, nesting at most 10000 levels, with every number of the text (duplicates and nested ones
// included) inside the 64-bit float range by strtod; the names are the top-level keys, bad bytes
// read as U+FFFD, whose last occurrence is not null, among the names asked for.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Node;

struct Numbers {
  bool outOfRange = false;
};

// Every number of the tree, walked without recursion.
Numbers numbers(const Node& root) {
  Numbers found;
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* n = pending.back();
    pending.pop_back();
    if (n->kind == Node::Number) {
      if (std::isinf(std::strtod(n->text.c_str(), nullptr))) found.outOfRange = true;
    }
    for (const Node& item : n->items) pending.push_back(&item);
  }
  return found;
}

// The names asked for: the read keeps no others.
constexpr std::string_view kNames[] = {"rgroups", "rgroupusers", "rlogin", "a", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = gw::json::ReadGeneric(text, kNames);

  const gw::fuzz::Reading r = gw::fuzz::Read(text, 10000);
  if (gw::fuzz::ParserReadingIsNoMeasure(text, r)) return 0;
  std::size_t end = r.used;
  while (end < text.size() && gw::fuzz::JsonSpace(text[end])) ++end;
  const Numbers nums = r.ok ? numbers(r.root) : Numbers{};
  const bool want = r.ok && end == text.size() && (r.root.kind == Node::Object || r.root.kind == Node::Null) &&
                    !nums.outOfRange;
  gw::fuzz::Check(got.has_value() == want, "accepted differently from the event reading");
  if (!got) return 0;

  std::map<std::string, bool> lastNotNull;
  for (std::size_t i = 0; i < r.root.keys.size(); ++i) {
    lastNotNull[gw::fuzz::Sanitized(r.root.keys[i])] = r.root.items[i].kind != Node::Null;
  }
  std::unordered_set<std::string> names;
  for (const auto& [name, notNull] : lastNotNull) {
    if (notNull && std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) names.insert(name);
  }
  gw::fuzz::Check(*got == names, "names differ from the last occurrences");
  return 0;
}
