// JSON for the settings file and the signaling messages: a record reader with the matching rules
// the system relies on, a generic read for command dispatch, and the reply writer. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace gw::json {

// ---- Reading records ----------------------------------------------------------------------------

// One field of a record: its JSON key and where its value goes. A nested record is a list of
// fields. Keys match a member name exactly first, then without regard to ASCII letter case.
struct Field {
  std::string key;
  std::variant<std::string*, bool*, std::int64_t*, std::vector<Field>> target;
};
using Record = std::vector<Field>;

enum class Trailing {
  Ignore,  // only the first value is read; whatever follows is never looked at (settings file)
  Reject,  // nothing but white space may follow the value (a message)
};

// The error text of a value cut short by the end of the text.
inline constexpr std::string_view kCutShort = "json: unexpected end of JSON input";

// Reads the first JSON value of `text` into `record`. The value is checked whole before anything is
// stored. A member of the wrong JSON type leaves its field unchanged and the read goes on; null
// leaves a field unchanged; duplicate members are applied in order; members that match no field
// are skipped. Text fields take strings (invalid UTF-8 bytes and unpaired surrogate escapes such
// as "\ud800" read as U+FFFD), flags take true or false, integer fields take a number without
// fraction or exponent that fits a signed 64-bit integer, read exactly. A top-level value that is not an object stores nothing and is a
// mismatch; a top-level null stores nothing and is no error.
// Returns the error text (a syntax error, or the first mismatch), empty when the read was clean.
std::string Read(std::string_view text, const Record& record, Trailing trailing);

// ---- Generic read for dispatch ------------------------------------------------------------------

// Reads one message as a generic object. Nothing when the text is not exactly one JSON value that
// is an object or null, when any number lies beyond the range of a 64-bit float (numbers with a
// huge exponent whose value is 0, "0e99999999999999999999" or "1e-99999999999999999999", are in
// range), or when arrays and objects nest more than 10000 levels. Otherwise those of `names` that
// name (escapes resolved, bad bytes as U+FFFD) a top-level member whose last occurrence is not
// null; the bare literal null gives none. Other member names are never kept.
std::optional<std::unordered_set<std::string>> ReadGeneric(std::string_view text,
                                                            std::span<const std::string_view> names);

// ---- Writing ------------------------------------------------------------------------------------

struct Value;
struct Member;
using Array = std::vector<Value>;
// An object: written with its keys in ascending byte order, whatever order they were added in.
struct Object {
  std::vector<Member> members;
};
// A record: written with its fields in declaration (insertion) order.
struct Fields {
  std::vector<Member> members;
};

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object, Fields> v;
};

// One member of an Object or Fields: a key and its value, made like (and from) a std::pair. Not a
// std::pair itself: clang cannot instantiate std::pair<std::string, Value> while the vector of
// members inside Value needs it complete.
struct Member {
  std::string first;
  Value second;

  Member() = default;
  template <class K, class V>
  Member(K&& key, V&& value) : first(std::forward<K>(key)), second(std::forward<V>(value)) {}
  Member(std::pair<std::string, Value>&& p) : first(std::move(p.first)), second(std::move(p.second)) {}
  Member(const std::pair<std::string, Value>& p) : first(p.first), second(p.second) {}
};

// Encodes `value` compactly (no white space, no final line break) and appends it to `out`. Texts
// are escaped as the signaling server expects: \" \\ \t \n \r, other control bytes as \u00xx,
// "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
// Every Value can be encoded: there is no failure to report.
void Marshal(const Value& value, std::string& out);

// Appends `s` as a JSON string with the escapes of Marshal.
void AppendString(std::string& out, std::string_view s);

}  // namespace gw::json
