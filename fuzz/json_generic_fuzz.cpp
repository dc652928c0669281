// The generic read of dispatch over arbitrary bytes, checked against a reading of its own made from
// Boost.JSON's parser events: accepted exactly when the text is one object or null, nesting at most
// 10000 levels, with every number of the text (duplicates and nested ones included) inside the
// 64-bit float range by strtod; the names are the top-level keys, bad bytes read as U+FFFD, whose
// last occurrence is not null, among the names asked for.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

namespace bj = boost::json;

namespace gw::fuzz {

constexpr std::size_t kMaxDepth = 10000;

// Sees every event once, in text order: nothing is merged or dropped before it looks.
struct Oracle {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  std::size_t depth = 0;
  bool refused = false;  // a non-object top level, a number out of range or nesting too deep
  bool misread = false;   // a number in range that the parser's own value puts out of range
  std::string key, number;
  std::map<std::string, bool> lastNotNull;  // sanitized top-level name -> its last value is not null

  bool refuse(bj::error_code& ec) {
    refused = true;
    ec = bj::error::syntax;
    return false;
  }
  bool value(bj::error_code& ec, bool isNull, bool container) {
    if (depth == 0 && !isNull && !container) return refuse(ec);
    if (depth == 1) lastNotNull[gw::fuzz::Sanitized(key)] = !isNull;
    if (depth == 1) key.clear();
    return true;
  }
  bool open(bj::error_code& ec, bool object) {
    if (depth == 0 && !object) return refuse(ec);
    if (!value(ec, false, true)) return false;
    if (++depth > kMaxDepth) return refuse(ec);
    return true;
  }
  bool topKey(bj::string_view s) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  // The number's own text decides, read by the C library rather than by the parser's value.
  bool num(bj::error_code& ec, bj::string_view tail, double parsed = 0) {
    number.append(tail.data(), tail.size());
    const double d = std::strtod(number.c_str(), nullptr);
    number.clear();
    if (std::isinf(d)) return refuse(ec);
    // Boost.JSON 1.81 reads some in-range numbers as inf or NaN (0e999, DBL_MAX written out); the
    // reader is to take such numbers by their text, and until it does the input says nothing here.
    if (!std::isfinite(parsed)) misread = true;
    return value(ec, false, false);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return open(ec, true); }
  bool on_object_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_array_begin(bj::error_code& ec) { return open(ec, false); }
  bool on_array_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return topKey(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return topKey(s); }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code& ec) { return value(ec, false, false); }
  bool on_number_part(bj::string_view s, bj::error_code&) { return number.append(s), true; }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return num(ec, s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return num(ec, s); }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return num(ec, s, d); }
  bool on_bool(bool, bj::error_code& ec) { return value(ec, false, false); }
  bool on_null(bj::error_code& ec) { return value(ec, true, false); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace gw::fuzz

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text may hold a surrogate escape (\uD800 to \uDFFF, either case).
bool mayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') continue;
    const char c = static_cast<char>(text[i + 3] | 0x20);
    if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  }
  return false;
}

// The names asked for: the read keeps no others.
constexpr std::string_view kNames[] = {"rgroups", "rgroupusers", "rlogin", "a", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = gw::json::ReadGeneric(text, kNames);

  bj::parse_options opt;
  opt.max_depth = gw::fuzz::kMaxDepth + 1;  // the oracle counts the depth itself
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<gw::fuzz::Oracle> parser(opt);
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  while (!ec && used < text.size() && jsonSpace(text[used])) ++used;
  if (parser.handler().misread) return 0;
  // JSON allows unpaired surrogate escapes and any exponent; Boost.JSON refuses them and the read
  // takes them (as U+FFFD, as 0 or out of range), so the parser's verdict says nothing there.
  if (ec && (ec == bj::error::exponent_overflow || mayHoldSurrogateEscape(text))) return 0;
  const bool want = !ec && used == text.size();
  gw::fuzz::Check(got.has_value() == want, "accepted differently from the event reading");
  if (!got) return 0;

  std::unordered_set<std::string> names;
  for (const auto& [name, notNull] : parser.handler().lastNotNull) {
    if (notNull && std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) names.insert(name);
  }
  gw::fuzz::Check(*got == names, "names differ from the last occurrences");
  return 0;
}
