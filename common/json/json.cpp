// Record reader and generic read over Boost.JSON's SAX parser, and the reply writer. The parser
// gives every member in order (duplicates too) with each number's raw text; nothing here keeps
// state between calls.
#include "common/json/json.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>

namespace gw::json {
namespace {

namespace bj = boost::json;

// Nesting allowed in any read; one level more is refused.
constexpr std::size_t kMaxDepth = 10000;
// Boost's parser recurses (some 80 bytes a level at -O2, 550 under sanitizers). Values nested
// deeper than this are parsed on a thread of their own whose stack holds kMaxDepth levels.
constexpr std::size_t kInlineDepth = 256;
constexpr std::size_t kDeepStackBytes = 64u << 20;

// ---- UTF-8 --------------------------------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at p (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the byte at p starts none.
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, in place.
void sanitizeUtf8(std::string& s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  while (p < end) {
    const std::size_t n = utf8Length(p, end);
    if (n == 0) break;
    p += n;
  }
  if (p == end) return;  // the usual case: already valid
  std::string out(s.data(), static_cast<std::size_t>(p - begin));
  while (p < end) {
    const std::size_t n = utf8Length(p, end);
    if (n == 0) {
      out.append(kReplacement);
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  s = std::move(out);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// ---- Running the parser -------------------------------------------------------------------------

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, or -1 when none stands there.
int utf16Escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// What the parser needs to know of the text before it runs, and the text it should read.
struct Prepared {
  bool deep = false;     // nests deeper than kInlineDepth: parse on the deep stack
  std::string rewritten;  // the text with its fix-ups, when `changed`
  bool changed = false;
};

// One pass over the first value of `text`, without recursion, that finds its depth and mends
// what JSON's grammar allows but Boost.JSON 1.81 refuses, each in place at the same length so
// that byte positions in error texts stay true:
// - an unpaired surrogate escape ("\ud800" alone) becomes "\ufffd", as a bad UTF-8 byte reads;
// - the exponent of a zero ("0e400", which the library makes NaN) becomes all zeros;
// - an exponent of ten or more digits (which the library refuses as an overflow, though such a
//   number is 0 or beyond range) becomes 999999999 padded with zeros: a 128 MiB message holds
//   too few digits to move the value back into range.
// Strings are skipped the way the parser reads them, so the depth never falls short of its count.
Prepared prepare(std::string_view text) {
  Prepared out;
  auto edit = [&](std::size_t at, std::string_view with) {
    if (!out.changed) {
      out.rewritten.assign(text.data(), text.size());
      out.changed = true;
    }
    out.rewritten.replace(at, with.size(), with);
  };
  std::size_t depth = 0;
  bool inString = false, topScalar = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        if (depth == 0) break;
      } else if (c == '\\') {
        const int unit = utf16Escape(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int next = utf16Escape(text, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a whole pair
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) edit(i + 2, "fffd");
        i += unit >= 0 ? 5 : 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kInlineDepth) out.deep = true;
        break;
      case ']':
      case '}':
        if (depth == 0 || --depth == 0) return out;
        break;
      case 'e':
      case 'E': {
        if (i == 0 || !isDigit(text[i - 1])) break;  // the e of true or false
        std::size_t start = i;
        bool zero = true;
        while (start > 0 && (isDigit(text[start - 1]) || text[start - 1] == '.')) {
          --start;
          zero = zero && (text[start] == '0' || text[start] == '.');
        }
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t digits = j;
        while (j < text.size() && isDigit(text[j])) ++j;
        std::size_t lead = digits;
        while (lead < j && text[lead] == '0') ++lead;
        if (zero && lead < j) {
          edit(digits, std::string(j - digits, '0'));
        } else if (j - lead >= 10) {
          std::string clamped(j - digits, '0');
          clamped.replace(clamped.size() - 9, 9, "999999999");
          edit(digits, clamped);
        }
        i = j - 1;
        break;
      }
      default:
        if (depth > 0) break;
        if (!isJsonSpace(c)) {
          topScalar = true;
        } else if (topScalar) {
          return out;
        }
    }
  }
  return out;
}

void* runThunk(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

// Runs `work` on a thread with a stack large enough for kMaxDepth levels of parsing.
bool runOnDeepStack(std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                       pthread_create(&thread, &attr, runThunk, &work) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

struct ParseOutcome {
  bj::error_code ec;
  std::size_t consumed = 0;
};

// Parses the first value of `text` with a Handler made from `arg`, then hands the handler to
// `done`; deep values are parsed on a deep stack.
template <class Handler, class Arg, class Done>
ParseOutcome parseFirstValue(std::string_view original, Arg&& arg, Done&& done) {
  ParseOutcome out;
  const Prepared prepared = prepare(original);
  const std::string_view text = prepared.changed ? std::string_view(prepared.rewritten) : original;
  auto parse = [&] {
    bj::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;  // bad bytes are replaced where values are stored
    bj::basic_parser<Handler> parser(opt, std::forward<Arg>(arg));
    out.consumed = parser.write_some(false, text.data(), text.size(), out.ec);
    done(parser.handler());
  };
  if (prepared.deep) {
    if (!runOnDeepStack(parse)) out.ec = bj::error::too_deep;
  } else {
    parse();
  }
  return out;
}

std::string syntaxError(std::string_view text, const ParseOutcome& r) {
  if (r.ec == bj::error::incomplete) return std::string(kCutShort);
  const std::size_t at = std::min(r.consumed, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = at - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
  std::string what = r.ec == bj::error::too_deep ? "nesting deeper than 10000 levels" : r.ec.message();
  return "json: " + what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Where the value after the first one begins, or npos when only white space follows.
std::size_t trailingData(std::string_view text, std::size_t consumed) {
  for (std::size_t i = consumed; i < text.size(); ++i) {
    if (!isJsonSpace(text[i])) return i;
  }
  return std::string_view::npos;
}

// Handler members every SAX handler here shares: limits and the events nobody looks at.
struct HandlerBase {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// ---- Reading records ----------------------------------------------------------------------------

using Store = std::variant<std::pair<std::string*, std::string>, std::pair<bool*, bool>,
                           std::pair<std::int64_t*, std::int64_t>>;

// Follows the events against the record and collects the stores to make; nothing is stored until
// the whole value has parsed.
class RecordHandler : public HandlerBase {
 public:
  explicit RecordHandler(const Record& record) : root_(record) {}

  std::vector<Store>& stores() { return stores_; }
  const std::string& mismatch() const { return mismatch_; }

  bool on_object_begin(bj::error_code&) {
    if (frames_.empty()) {
      frames_.push_back({&root_, ""});
      return true;
    }
    const Field* f = take();
    if (f && std::holds_alternative<Record>(f->target)) {
      frames_.push_back({&std::get<Record>(f->target), frames_.back().prefix + f->key + "."});
    } else {
      if (f) typeMismatch("object", *f);
      frames_.push_back({nullptr, ""});
    }
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return pop(); }
  bool on_array_begin(bj::error_code&) {
    if (frames_.empty()) {
      topMismatch("array");
    } else if (const Field* f = take()) {
      typeMismatch("array", *f);
    }
    frames_.push_back({nullptr, ""});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return pop(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (inRecord()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (!inRecord()) return true;
    key_.append(s.data(), s.size());
    sanitizeUtf8(key_);
    pending_ = match(*frames_.back().record, key_);
    key_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (wantsText()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (frames_.empty()) return topMismatch("string");
    const bool wanted = wantsText();
    const Field* f = take();
    if (!f) return true;
    if (wanted) {
      text_.append(s.data(), s.size());
      sanitizeUtf8(text_);
      stores_.emplace_back(std::pair{std::get<std::string*>(f->target), std::move(text_)});
      text_.clear();
    } else {
      typeMismatch("string", *f);
    }
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { return number(&i); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return number(nullptr); }
  bool on_double(double, bj::string_view, bj::error_code&) { return number(nullptr); }

  bool on_bool(bool b, bj::error_code&) {
    if (frames_.empty()) return topMismatch("bool");
    if (const Field* f = take()) {
      if (auto* const* target = std::get_if<bool*>(&f->target)) {
        stores_.emplace_back(std::pair{*target, b});
      } else {
        typeMismatch("bool", *f);
      }
    }
    return true;
  }
  bool on_null(bj::error_code&) {
    if (!frames_.empty()) take();
    return true;
  }

 private:
  struct Frame {
    const Record* record;  // null: a container whose contents fill nothing
    std::string prefix;    // the keys leading here, for error texts
  };

  static const Field* match(const Record& record, std::string_view name) {
    const Field* folded = nullptr;
    for (const Field& f : record) {
      if (f.key == name) return &f;
      if (!folded && asciiEqualFold(f.key, name)) folded = &f;
    }
    return folded;
  }

  bool inRecord() const { return !frames_.empty() && frames_.back().record; }
  bool wantsText() const {
    return inRecord() && pending_ && std::holds_alternative<std::string*>(pending_->target);
  }
  // The field that the value now beginning fills, if any; it fills no other value.
  const Field* take() {
    const Field* f = inRecord() ? pending_ : nullptr;
    pending_ = nullptr;
    return f;
  }
  bool pop() {
    frames_.pop_back();
    pending_ = nullptr;
    return true;
  }

  bool number(const std::int64_t* exact) {
    if (frames_.empty()) return topMismatch("number");
    if (const Field* f = take()) {
      auto* const* target = std::get_if<std::int64_t*>(&f->target);
      if (target && exact) {
        stores_.emplace_back(std::pair{*target, *exact});
      } else {
        typeMismatch("number", *f);
      }
    }
    return true;
  }

  static const char* typeName(const Field& f) {
    switch (f.target.index()) {
      case 0:
        return "string";
      case 1:
        return "bool";
      case 2:
        return "int64";
      default:
        return "object";
    }
  }
  // Names the JSON type and the field, never the value: it may be huge, or a password.
  void typeMismatch(const char* what, const Field& f) {
    if (!mismatch_.empty()) return;
    mismatch_ = std::string("json: cannot unmarshal ") + what + " into field \"" + frames_.back().prefix + f.key +
                "\" of type " + typeName(f);
  }
  bool topMismatch(const char* what) {
    if (mismatch_.empty()) mismatch_ = std::string("json: cannot unmarshal ") + what + " into a record (an object is expected)";
    return true;
  }

  const Record& root_;
  std::vector<Frame> frames_;
  const Field* pending_ = nullptr;
  std::string key_, text_;
  std::vector<Store> stores_;
  std::string mismatch_;
};

// ---- Generic read -------------------------------------------------------------------------------

// Tracks which of the wanted top-level names have a last occurrence that is not null; refuses
// what dispatch must drop. Only the wanted names are kept: a key longer than all of them is not
// even gathered, so a message of distinct keys costs no memory beyond its own bytes.
class GenericHandler : public HandlerBase {
 public:
  explicit GenericHandler(std::span<const std::string_view> names) : names_(names), present_(names.size()) {
    for (std::string_view n : names) longest_ = std::max(longest_, n.size());
  }
  const std::vector<char>& present() const { return present_; }

  bool on_object_begin(bj::error_code& ec) { return open(ec, true); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_array_begin(bj::error_code& ec) { return open(ec, false); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    gather(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    gather(s);
    pending_ = -1;
    if (!tooLong_) {
      sanitizeUtf8(key_);
      const auto it = std::find(names_.begin(), names_.end(), std::string_view(key_));
      if (it != names_.end()) pending_ = static_cast<int>(it - names_.begin());
    }
    key_.clear();
    tooLong_ = false;
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code& ec) { return scalar(ec, false); }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return number_.clear(), scalar(ec, false); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return number_.clear(), scalar(ec, false); }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    // Beyond the range of a 64-bit float is refused. The library rounds some numbers at the top of
    // the range (DBL_MAX written out) to infinity, so its own text decides then.
    if (!std::isfinite(d)) {
      number_.append(s.data(), s.size());
      if (!std::isfinite(std::strtod(number_.c_str(), nullptr))) return refuse(ec);
    }
    number_.clear();
    return scalar(ec, false);
  }
  bool on_bool(bool, bj::error_code& ec) { return scalar(ec, false); }
  bool on_null(bj::error_code& ec) { return scalar(ec, true); }

 private:
  static bool refuse(bj::error_code& ec) {
    ec = bj::error::syntax;
    return false;
  }
  // Invalid bytes only grow when replaced, so a raw key longer than every name matches none.
  void gather(bj::string_view s) {
    if (depth_ != 1 || tooLong_) return;
    if (key_.size() + s.size() > longest_) {
      tooLong_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }
  void member(bool isNull) {
    if (depth_ != 1) return;
    if (pending_ >= 0) present_[static_cast<std::size_t>(pending_)] = !isNull;
    pending_ = -1;
  }
  bool open(bj::error_code& ec, bool object) {
    if (depth_ == 0 && !object) return refuse(ec);
    member(false);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(bj::error_code& ec, bool isNull) {
    if (depth_ == 0 && !isNull) return refuse(ec);
    member(isNull);
    return true;
  }

  std::span<const std::string_view> names_;
  std::vector<char> present_;  // by index of names_
  std::size_t longest_ = 0;
  std::size_t depth_ = 0;
  std::string key_;
  std::string number_;  // the text of the number being read, for the range check
  bool tooLong_ = false;
  int pending_ = -1;  // index of the wanted name whose value comes next
};

// ---- Writing ------------------------------------------------------------------------------------

// How each byte is written: 0 as it stands, 1 a short escape, 2 \u00xx, 3 maybe part of UTF-8.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\t'] = t['\n'] = t['\r'] = t['"'] = t['\\'] = 1;
  t['<'] = t['>'] = t['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

void writeValue(const Value& value, std::string& out);

void writeMembers(const std::vector<Member>& members, const std::size_t* order,
                  std::string& out) {
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[order ? order[i] : i];
    if (i) out.push_back(',');
    AppendString(out, m.first);
    out.push_back(':');
    writeValue(m.second, out);
  }
  out.push_back('}');
}

void writeValue(const Value& value, std::string& out) {
  struct Writer {
    std::string& out;
    void operator()(std::nullptr_t) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(std::int64_t i) const {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, r.ptr);
    }
    void operator()(const std::string& s) const { AppendString(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        writeValue(a[i], out);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      std::vector<std::size_t> order(o.members.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return o.members[a].first < o.members[b].first;  // char_traits<char> compares unsigned bytes
      });
      writeMembers(o.members, order.data(), out);
    }
    void operator()(const Fields& f) const { writeMembers(f.members, nullptr, out); }
  };
  std::visit(Writer{out}, value.v);
}

}  // namespace

std::string Read(std::string_view text, const Record& record, Trailing trailing) {
  std::vector<Store> stores;
  std::string mismatch;
  const ParseOutcome r = parseFirstValue<RecordHandler>(text, record, [&](RecordHandler& h) {
    stores = std::move(h.stores());
    mismatch = h.mismatch();
  });
  if (r.ec) return syntaxError(text, r);
  if (trailing == Trailing::Reject) {
    if (const std::size_t at = trailingData(text, r.consumed); at != std::string_view::npos) {
      return syntaxError(text, {bj::error::extra_data, at});
    }
  }
  for (Store& s : stores) {
    std::visit([](auto& store) { *store.first = std::move(store.second); }, s);
  }
  return mismatch;
}

std::optional<std::unordered_set<std::string>> ReadGeneric(std::string_view text,
                                                            std::span<const std::string_view> names) {
  std::unordered_set<std::string> found;
  const ParseOutcome r = parseFirstValue<GenericHandler>(text, names, [&](GenericHandler& h) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (h.present()[i]) found.emplace(names[i]);
    }
  });
  if (r.ec || trailingData(text, r.consumed) != std::string_view::npos) return std::nullopt;
  return found;
}

void Marshal(const Value& value, std::string& out) { writeValue(value, out); }

void AppendString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet appended, all written as they stand
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    const unsigned char cls = kByteClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 3) {
      const std::size_t n = utf8Length(p, end);
      if (n == 0) {
        flush(p);
        out.append("\\ufffd");
        run = ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        flush(p);
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        run = p += 3;
      } else {
        p += n;
      }
      continue;
    }
    flush(p);
    appendEscape(out, c);
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

}  // namespace gw::json
