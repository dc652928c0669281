// Helpers the fuzz targets share: an independent UTF-8 reference and Boost.JSON's own reading.
#pragma once

#include <fcntl.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"

namespace gw::fuzz {

// The length of the valid UTF-8 sequence at `s[i]`, or 0 when the byte there starts none. Decoded
// code point by code point (a second way of doing what the JSON module does by byte classes).
inline size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  bool ok = len != 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    ok = (b & 0xC0) == 0x80;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return ok ? len : 0;
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string Sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8Length(s, i);
    out.append(len ? s.substr(i, len) : "\xEF\xBF\xBD");
    i += len ? len : 1;
  }
  return out;
}

// `s` as a JSON string of the replies, quotes included, written from the rules for texts on the
// wire: \" \\ \t \n \r, other bytes below 0x20 and < > & as \u00xx, U+2028/U+2029 as \u2028/\u2029,
// each byte that is not part of valid UTF-8 as \ufffd, everything else as it stands.
inline std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8Length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      out += "\\ufffd";
    } else if (len == 3 && s.substr(i, 2) == "\xE2\x80" && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += {'\\', static_cast<char>(c)};
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out += {'\\', c == '\t' ? 't' : c == '\n' ? 'n' : 'r'};
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    } else {
      out.append(s.substr(i, len));
    }
    i += len ? len : 1;
  }
  return out + "\"";
}

inline bool ValidUtf8(std::string_view s) { return Sanitized(s) == s; }

// ASCII letters in lower case, every other byte as it stands.
inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Boost.JSON's DOM reading of `text` with the grammar the module accepts; nothing on an error.
inline std::optional<boost::json::value> BoostParse(std::string_view text, bool allowInvalidUtf8) {
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = allowInvalidUtf8;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

// ---- A reading of JSON text of its own: every member in order, duplicates kept ----------------

struct Node {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool flag = false;
  std::string text;     // a string's bytes (escapes resolved) or a number as written
  double parsed = 0;    // the parser's own value of a number
  bool integer = false; // the parser read the number as a whole number
  std::vector<std::string> keys;  // an object's keys, one per item; empty for an array
  std::vector<Node> items;        // elements or member values, in order
};

struct Reading {
  bool ok = false;       // the first value is whole and well-formed
  std::size_t used = 0;  // bytes up to the end of the first value
  std::size_t depth = 0; // deepest nesting of arrays and objects
  boost::json::error_code ec;  // the parser's own verdict
  Node root;
};

// Builds the tree from Boost.JSON's parser events; the checks of any rule are left to the caller.
struct TreeBuilder {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using sv = boost::json::string_view;
  using ec_t = boost::json::error_code;

  Reading* out;
  std::vector<Node*> open;
  std::string key, part;

  Node& add(Node::Kind kind) {
    Node* n = &out->root;
    if (!open.empty()) {
      Node& parent = *open.back();
      if (parent.kind == Node::Object) parent.keys.push_back(std::move(key));
      n = &parent.items.emplace_back();
    }
    key.clear();
    n->kind = kind;
    return *n;
  }
  bool begin(Node::Kind kind) {
    open.push_back(&add(kind));
    out->depth = std::max(out->depth, open.size());
    return true;
  }
  bool number(sv tail, double parsed, bool integer) {
    Node& n = add(Node::Number);
    n.text = std::move(part) + std::string(tail);
    n.parsed = parsed;
    n.integer = integer;
    part.clear();
    return true;
  }
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return begin(Node::Object); }
  bool on_object_end(std::size_t, ec_t&) { return open.pop_back(), true; }
  bool on_array_begin(ec_t&) { return begin(Node::Array); }
  bool on_array_end(std::size_t, ec_t&) { return open.pop_back(), true; }
  bool on_key_part(sv s, std::size_t, ec_t&) { return key.append(s.data(), s.size()), true; }
  bool on_key(sv s, std::size_t, ec_t&) { return key.append(s.data(), s.size()), true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_string(sv s, std::size_t, ec_t&) {
    add(Node::String).text = std::move(part) + std::string(s);
    part.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t v, sv s, ec_t&) { return number(s, static_cast<double>(v), true); }
  bool on_uint64(std::uint64_t v, sv s, ec_t&) { return number(s, static_cast<double>(v), true); }
  bool on_double(double v, sv s, ec_t&) { return number(s, v, false); }
  bool on_bool(bool b, ec_t&) { return add(Node::Bool).flag = b, true; }
  bool on_null(ec_t&) { return add(Node::Null), true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Reads the first value of `text`; nesting beyond `maxDepth` is the caller's to refuse (the parser
// is allowed one level more).
inline Reading Read(std::string_view text, std::size_t maxDepth) {
  Reading r;
  boost::json::parse_options opt;
  opt.max_depth = maxDepth + 1;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(opt, TreeBuilder{&r, {}, {}, {}});
  boost::json::error_code ec;
  r.used = parser.write_some(false, text.data(), text.size(), ec);
  r.ok = !ec && r.depth <= maxDepth;
  r.ec = ec;
  return r;
}

// Whether the text may hold a surrogate escape (\uD800 to \uDFFF, either case).
inline bool MayHoldSurrogateEscape(std::string_view text) {
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') continue;
    const char c = static_cast<char>(text[i + 3] | 0x20);
    if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f')) return true;
  }
  return false;
}

// JSON allows unpaired surrogate escapes and exponents of any size; Boost.JSON 1.81 refuses them
// and the product's reads take them (as U+FFFD, as 0 or out of range). Where the parser refused such
// text its reading is no measure, so an oracle built on it gives no verdict.
inline bool ParserReadingIsNoMeasure(std::string_view text, const Reading& r) {
  return !r.ok && r.ec && (r.ec == boost::json::error::exponent_overflow || MayHoldSurrogateEscape(text));
}

inline bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- The record rules, applied to a Reading ----------------------------------------------------

// One field of a record: a text, a flag, a whole number or a group of fields.
struct Field {
  const char* key;
  std::variant<std::string*, bool*, std::int64_t*, std::vector<Field>> target;
};

// The field for `key`: the exact key first, then without regard to ASCII letter case.
inline const Field* Match(const std::vector<Field>& fields, const std::string& key) {
  for (const Field& f : fields) {
    if (key == f.key) return &f;
  }
  for (const Field& f : fields) {
    if (Lower(key) == Lower(f.key)) return &f;
  }
  return nullptr;
}

// Applies the members of `object` in order: null and unknown keys change nothing, a value of the
// wrong type leaves its field and counts as a mismatch, texts keep bad bytes as U+FFFD, a whole
// number is one written without fraction or exponent that fits 64 bits. True on a mismatch.
inline bool Apply(const Node& object, const std::vector<Field>& fields) {
  bool mismatch = false;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    const Field* f = Match(fields, object.keys[i]);
    const Node& v = object.items[i];
    if (!f || v.kind == Node::Null) continue;
    if (auto* text = std::get_if<std::string*>(&f->target)) {
      if (v.kind == Node::String) **text = Sanitized(v.text); else mismatch = true;
    } else if (auto* flag = std::get_if<bool*>(&f->target)) {
      if (v.kind == Node::Bool) **flag = v.flag; else mismatch = true;
    } else if (auto* number = std::get_if<std::int64_t*>(&f->target)) {
      std::int64_t n = 0;
      const char* end = v.text.data() + v.text.size();
      const auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
      const bool whole = v.kind == Node::Number && v.text.find_first_of(".eE") == std::string::npos &&
                         ptr == end && ec == std::errc{};
      if (whole) **number = n; else mismatch = true;
    } else if (v.kind == Node::Object) {
      mismatch = Apply(v, std::get<std::vector<Field>>(f->target)) || mismatch;
    } else {
      mismatch = true;
    }
  }
  return mismatch;
}

enum class Outcome { Clean, Mismatch, Syntax };

// What reading `text` into `fields` gives; `rejectTrailing` for a message, not for a file.
inline Outcome ApplyText(std::string_view text, const std::vector<Field>& fields, bool rejectTrailing) {
  const Reading r = Read(text, 10000);
  std::size_t end = r.used;
  while (end < text.size() && JsonSpace(text[end])) ++end;
  if (!r.ok || (rejectTrailing && end != text.size())) return Outcome::Syntax;
  if (r.root.kind == Node::Null) return Outcome::Clean;
  if (r.root.kind != Node::Object) return Outcome::Mismatch;
  return Apply(r.root, fields) ? Outcome::Mismatch : Outcome::Clean;
}

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// A fresh folder holding a made-up executable: the logger writes there the file of one fixed day
// (its clock stands at 2024-02-09 12:00 UTC) and sends its standard-output copy to /dev/null. The
// folder goes when the process ends.
struct Sandbox {
  std::string dir, logFile, lineTime;  // lineTime: how each log line begins
};

inline const Sandbox& MakeSandbox(const char* name) {
  static Sandbox s;
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  s.dir = tmpl;
  os::SetExecutablePathForTest(s.dir + "/gateway");
  const auto day = std::chrono::system_clock::time_point{std::chrono::hours(24 * 19762 + 12)};
  logger::SetClockForTest([day] { return day; });
  const std::time_t t = std::chrono::system_clock::to_time_t(day);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "/log/%04d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  s.logFile = s.dir + text;
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.000", tm.tm_hour, tm.tm_min, tm.tm_sec);
  s.lineTime = text;
  logger::SetStdoutForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  });
  return s;
}

}  // namespace gw::fuzz
