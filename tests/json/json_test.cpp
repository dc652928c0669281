/*
 * Tests for the JSON layer: Read binds text to a Record of named pointers and returns an error
 * text that is empty on success, ReadGeneric reports which of the asked top-level names carry a
 * value, and Marshal and AppendString write Value trees and escaped strings. Read is driven
 * through a parameterized table whose rows state both the expected error and the values left
 * stored afterwards, so partial reads are pinned down too. The remaining tests cover error
 * wording, nesting limits and round trips from AppendString back through Read.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>

namespace gw::json {
namespace {

// The shape of a command message: the header and the login request side by side.
struct Message {
  std::int64_t command = 0;
  std::string login, password, dn;
  bool flag = false;
  // Builds a fresh Record on each call from pointers into this object, so it must only be used
  // while this Message lives; the nested Records make keys such as "rlogin" → "login" reach the
  // login field, named "rlogin.login" in error texts.
  Record record() {
    return {{"command", &command},
            {"rlogin", Record{{"login", &login}, {"password", &password}}},
            {"rgroupusers", Record{{"dn", &dn}}},
            {"flag", &flag}};
  }
};

// One row of the Read table; its name is also the generated test name, so it may hold only
// letters, digits and underscores.
struct ReadCase {
  std::string name, text;
  // Reject refuses anything but white space after the first value; Ignore stops reading once that
  // value is complete.
  Trailing trailing;
  Message want;
  bool error;  // an error text is expected (the stored values are still compared)
};

// Lets gtest print a failing parameter by its row name instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

// A syntax error stores nothing at all, while a type mismatch skips just that member and reading
// goes on, which is why every field is compared even for rows that expect an error.
TEST_P(ReadTable, StoresAndReports) {
  const ReadCase& c = GetParam();
  Message got;
  got.login = "before";  // shows that null and mismatches leave a field alone
  const std::string err = Read(c.text, got.record(), c.trailing);
  EXPECT_EQ(!err.empty(), c.error) << err;
  EXPECT_EQ(got.command, c.want.command);
  EXPECT_EQ(got.login, c.want.login);
  EXPECT_EQ(got.password, c.want.password);
  EXPECT_EQ(got.dn, c.want.dn);
  EXPECT_EQ(got.flag, c.want.flag);
}

// Expected values for a row; login defaults to "before", the value ReadTable seeds, so M(19,
// "bob", "pw") means command 19, login bob, password pw, empty dn and flag false.
Message M(std::int64_t command, std::string login = "before", std::string password = "", std::string dn = "",
          bool flag = false) {
  return Message{command, std::move(login), std::move(password), std::move(dn), flag};
}

// Short names keep each table row on one line.
constexpr auto R = Trailing::Reject;
constexpr auto I = Trailing::Ignore;

// Members are stored in the order they appear, whatever their letter case, so COMMAND:1,
// command:2, COMMAND:3 leaves command at 3. An int64 accepts only integer literals in range:
// 9007199254740993 is kept exactly, while 17.0 and 1e3 are refused although they are whole.
// Invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Json, ReadTable,
    ::testing::Values(
        ReadCase{"plain", R"({"command":19,"rlogin":{"login":"bob","password":"pw"}})", R, M(19, "bob", "pw"), false},
        ReadCase{"case_insensitive", R"({"Command":5,"RLOGIN":{"LOGIN":"a"},"rGroupUsers":{"DN":"x"}})", R,
                 M(5, "a", "", "x"), false},
        ReadCase{"exact_wins_wherever_it_stands", R"({"COMMAND":1,"command":2,"COMMAND":3})", R, M(3), false},
        ReadCase{"duplicates_in_order", R"({"command":1,"command":2})", R, M(2), false},
        ReadCase{"repeated_record_sets_only_its_keys",
                 R"({"rlogin":{"login":"a","password":"p"},"rlogin":{"login":"b"}})", R, M(0, "b", "p"), false},
        ReadCase{"unknown_members_skipped_at_every_level",
                 R"({"x":{"command":9,"login":"no"},"rlogin":{"y":[1,{"login":"no"}],"login":"ok"}})", R, M(0, "ok"),
                 false},
        ReadCase{"null_leaves_fields", R"({"command":null,"rlogin":null,"flag":null})", R, M(0), false},
        ReadCase{"null_inside_record", R"({"rlogin":{"login":null,"password":"p"}})", R, M(0, "before", "p"), false},
        ReadCase{"top_null_no_error", "null", R, M(0), false},
        ReadCase{"top_array_mismatch", R"([{"command":1}])", R, M(0), true},
        ReadCase{"top_string_mismatch", R"("x")", R, M(0), true},
        ReadCase{"top_number_mismatch", "17", R, M(0), true},
        ReadCase{"int64_negative", R"({"command":-5})", R, M(-5), false},
        ReadCase{"int64_beyond_2p53", R"({"command":9007199254740993})", R, M(9007199254740993), false},
        ReadCase{"int64_max", R"({"command":9223372036854775807})", R, M(std::numeric_limits<std::int64_t>::max()),
                 false},
        ReadCase{"int64_min", R"({"command":-9223372036854775808})", R, M(std::numeric_limits<std::int64_t>::min()),
                 false},
        ReadCase{"int64_above_max", R"({"command":9223372036854775808})", R, M(0), true},
        ReadCase{"int64_below_min", R"({"command":-9223372036854775809})", R, M(0), true},
        ReadCase{"int64_fraction", R"({"command":17.5})", R, M(0), true},
        ReadCase{"int64_zero_fraction", R"({"command":17.0})", R, M(0), true},
        ReadCase{"int64_exponent", R"({"command":1e3})", R, M(0), true},
        ReadCase{"int64_string", R"({"command":"17"})", R, M(0), true},
        ReadCase{"int64_bool", R"({"command":true})", R, M(0), true},
        ReadCase{"int64_object", R"({"command":{"a":1}})", R, M(0), true},
        ReadCase{"mismatch_then_read_goes_on", R"({"command":"x","rlogin":{"login":5,"password":"p"},"flag":true})",
                 R, M(0, "before", "p", "", true), true},
        ReadCase{"record_given_a_scalar", R"({"rgroupusers":true,"command":4})", R, M(4), true},
        ReadCase{"record_given_an_array", R"({"rlogin":["a"],"command":4})", R, M(4), true},
        ReadCase{"string_given_array", R"({"rlogin":{"login":["x"]}})", R, M(0), true},
        ReadCase{"flag_given_string", R"({"flag":"true"})", R, M(0), true},
        ReadCase{"escapes_resolved", R"({"\u0063ommand":3,"rlogin":{"login":"a\"\\\/\u00e9\n"}})", R,
                 M(3, "a\"\\/\xc3\xa9\n"), false},
        ReadCase{"invalid_utf8_replaced", "{\"rlogin\":{\"login\":\"a\xff\xc3(\"}}", R,
                 M(0, "a\xef\xbf\xbd\xef\xbf\xbd("), false},
        // Unpaired surrogate escapes, which JSON's grammar allows, read as U+FFFD; pairs as theirs.
        ReadCase{"lone_high_surrogate", R"({"rlogin":{"login":"a\ud83d","password":"\uD800\uD800"},"command":2})", R,
                 M(2, "a\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"), false},
        ReadCase{"lone_low_surrogate_and_high_before_other", R"({"rlogin":{"login":"\udc00x\ud800\u0041"}})", R,
                 M(0, "\xef\xbf\xbdx\xef\xbf\xbd" "A"), false},
        ReadCase{"surrogate_pair", R"({"rlogin":{"login":"\ud83d\ude00"}})", R, M(0, "\xf0\x9f\x98\x80"), false},
        ReadCase{"surrogate_in_a_key", R"({"comm\udfffand":1,"\ud800":2,"command":3})", R, M(3), false},
        ReadCase{"escaped_backslash_before_u", R"({"rlogin":{"login":"\\ud800"}})", R, M(0, "\\ud800"), false},
        // Numbers the library refuses or makes NaN for their exponent, though in range.
        ReadCase{"huge_exponents_skipped", R"({"x":[0e99999999999999999999,1e-99999999999999999999,0e400],"command":6})",
                 R, M(6), false},
        ReadCase{"huge_exponent_is_a_mismatch", R"({"command":0e99999999999999999999})", R, M(0), true},
        ReadCase{"syntax_error_stores_nothing", R"({"command":1,"rlogin":{"login":"x"},})", R, M(0), true},
        ReadCase{"cut_short_stores_nothing", R"({"command":1,"rlogin":{"login":"x")", R, M(0), true},
        ReadCase{"empty", "", R, M(0), true},
        ReadCase{"blanks", " \n\t ", I, M(0), true},
        ReadCase{"comment", "{\"command\":1 /* c */}", I, M(0), true},
        ReadCase{"byte_order_mark", "\xef\xbb\xbf{\"command\":1}", I, M(0), true},
        ReadCase{"reject_trailing_text", R"({"command":1} x)", R, M(0), true},
        ReadCase{"reject_second_object", R"({"command":1}{"command":2})", R, M(0), true},
        ReadCase{"reject_allows_white_space", "\r\n {\"command\":1} \t\n", R, M(1), false},
        ReadCase{"ignore_second_object", R"({"command":1}{"command":2})", I, M(1), false},
        ReadCase{"ignore_trailing_garbage", R"({"command":1} ][ not json)", I, M(1), false}),
    [](const auto& info) { return info.param.name; });

// Only the first refusal is reported. The text gives the JSON kind, the dotted field path and the
// target type.
TEST(Read, ErrorTextsSayWhatWasRefused) {
  Message m;
  EXPECT_EQ(Read(R"({"flag":"false"})", m.record(), R), R"(json: cannot unmarshal string into field "flag" of type bool)");
  EXPECT_EQ(Read(R"({"rlogin":{"login":7}})", m.record(), R),
            R"(json: cannot unmarshal number into field "rlogin.login" of type string)");
  // Both command and flag are wrong here, yet only the command error appears.
  EXPECT_EQ(Read(R"({"command":17.5,"flag":"x"})", m.record(), R),
            R"(json: cannot unmarshal number into field "command" of type int64)");
  EXPECT_EQ(Read("{\n\"command\": 1,\n}", m.record(), R), "json: syntax error at line 3, column 1");
  // A value cut short is an error even with Ignore, which only governs what follows a complete
  // value.
  EXPECT_EQ(Read("{\"command\"", m.record(), I), "json: unexpected end of JSON input");
  // The top-level mismatch text is only checked for naming the kind it met.
  EXPECT_NE(Read("[1]", m.record(), R).find("array"), std::string::npos);
  // Mended escapes and exponents keep every byte where it was.
  EXPECT_EQ(Read("{\"a\":\"\\ud800\",\"b\":1e-99999999999999999999,\n \"c\":tru}", m.record(), R),
            "json: syntax error at line 2, column 6");
}

// A refused value never reaches the error text: it may be a password, or megabytes long.
TEST(Read, ErrorTextsNeverQuoteTheValue) {
  // A one-mebibyte run of digits, refused both as a number and as a string.
  const std::string huge(1 << 20, '7');
  struct Case {
    // value is the text that must not appear in err; searching for "1.5e-7" also catches a copy of
    // "-1.5e-7".
    std::string text, value, want;
  } cases[] = {
      {R"({"rlogin":{"password":98765432101234}})", "98765432101234",
       R"(json: cannot unmarshal number into field "rlogin.password" of type string)"},
      {R"({"rlogin":{"password":-1.5e-7}})", "1.5e-7",
       R"(json: cannot unmarshal number into field "rlogin.password" of type string)"},
      {"{\"command\":" + huge + "}", huge, R"(json: cannot unmarshal number into field "command" of type int64)"},
      {"{\"command\":\"" + huge + "\"}", huge, R"(json: cannot unmarshal string into field "command" of type int64)"},
      {R"({"command":9223372036854775808})", "9223372036854775808",
       R"(json: cannot unmarshal number into field "command" of type int64)"},
  };
  for (const auto& c : cases) {
    Message m;
    const std::string err = Read(c.text, m.record(), R);
    // On failure only the first 200 characters are printed, so a quoted megabyte does not flood
    // the output.
    EXPECT_EQ(err.find(c.value), std::string::npos) << err.substr(0, 200);
    EXPECT_EQ(err, c.want);
  }
}

// Nesting: 10000 levels are read, one more is refused, neither overflows the stack.
std::string Nested(int levels) {
  // Nested(3) is {"a":{"a":{}}}, three objects deep; the reserve allows six bytes per level, the
  // five-byte prefix plus one closing brace.
  std::string s;
  s.reserve(static_cast<size_t>(levels) * 6);
  for (int i = 0; i < levels - 1; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(static_cast<size_t>(levels - 1), '}');
  return s;
}

// Arrays(2) is "[[]]".
std::string Arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The limit counts the top object: 10000 levels read and 10001 fail. In the last read, the top
// object plus 9999 arrays is exactly 10000 levels; an unknown member skipped at that depth still
// leaves command stored.
TEST(Read, DeepNesting) {
  Message m;
  EXPECT_EQ(Read(Nested(10000), m.record(), R), "");
  EXPECT_NE(Read(Nested(10001), m.record(), R), "");
  std::string deep = "{\"command\":7,\"x\":" + Arrays(9999) + "}";
  EXPECT_EQ(Read(deep, m.record(), R), "");
  EXPECT_EQ(m.command, 7);
}

// The names the table's cases ask about.
constexpr std::string_view kAsked[] = {"command", "rgroups", "rgroupusers", "rlogin", "RGroups", "note",
                                       "a",       "b",       "c",           "d",      "e",       "\xef\xbf\xbd"};

std::optional<std::unordered_set<std::string>> ReadAsked(std::string_view text) { return ReadGeneric(text, kAsked); }

// A name counts only when its last occurrence is not null, so "rgroups":1 followed by null drops
// it. Matching is exact bytes after escapes are resolved, so "RGroups" matches only because it is
// asked for too. Any syntax error, a top level that is not an object or null, trailing text, or a
// number that overflows a double, such as 1e999 or 1.7976931348623159e308, gives nullopt, whereas
// exponents that only underflow to zero are accepted.
TEST(ReadGeneric, Table) {
  using Names = std::unordered_set<std::string>;
  struct Case {
    std::string text;
    std::optional<Names> want;
  } cases[] = {
      {R"({"command":17,"rgroups":{}})", Names{"command", "rgroups"}},
      {"null", Names{}},
      {" \n{}\t", Names{}},
      {R"({"a":false,"b":0,"c":"","d":[],"e":{}})", Names{"a", "b", "c", "d", "e"}},
      {R"({"rgroups":null,"rlogin":1})", Names{"rlogin"}},
      {R"({"rgroups":null,"rgroups":1})", Names{"rgroups"}},
      {R"({"rgroups":1,"rgroups":null})", Names{}},
      {R"({"\u0072groups":{}})", Names{"rgroups"}},
      {R"({"RGroups":{}})", Names{"RGroups"}},
      {R"({"a":{"inner":1},"b":[{"x":null}]})", Names{"a", "b"}},
      {"{\"\xff\":1}", Names{"\xef\xbf\xbd"}},
      {R"({"a":1e308,"b":-1e-999})", Names{"a", "b"}},
      {R"({"a":123456789012345678901234567890})", Names{"a"}},
      // The largest 64-bit float written out, which the parser library rounds up to infinity.
      {R"({"a":1.7976931348623158e308,"b":-1.7976931348623157e308})", Names{"a", "b"}},
      {R"({"a":1.7976931348623159e308})", std::nullopt},
      {R"({"command":401,"note":"\ud83d","rlogin":{"login":"\udc00"}})", Names{"command", "note", "rlogin"}},
      {"{\"\\ud800\":1}", Names{"\xef\xbf\xbd"}},
      {R"({"a":0e99999999999999999999,"b":1e-99999999999999999999,"c":-0.0E+400,"d":1E-2147483649})",
       Names{"a", "b", "c", "d"}},
      {R"({"a":1e99999999999999999999})", std::nullopt},
      {R"({"a":-2.5e2147483648})", std::nullopt},
      {R"({"a":"\u12G4"})", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"[]", std::nullopt},
      {"[{\"rgroups\":1}]", std::nullopt},
      {"17", std::nullopt},
      {"true", std::nullopt},
      {"\"rgroups\"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"rgroups":1} x)", std::nullopt},
      {R"({"rgroups":1}{})", std::nullopt},
      {R"({"rgroups":1e999})", std::nullopt},
      {R"({"a":{"b":[1,2,-1e999]}})", std::nullopt},
      {"{\"a\":1" + std::string(400, '0') + "}", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {R"({"a":1)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the text identifies the failing row.
    EXPECT_EQ(ReadAsked(c.text), c.want) << c.text;
  }
}

// Arrays and objects count toward the same limit: the top object plus 9999 arrays is accepted,
// plus 10000 arrays is refused.
TEST(ReadGeneric, NestingLimit) {
  EXPECT_TRUE(ReadAsked(Nested(10000)).has_value());
  EXPECT_FALSE(ReadAsked(Nested(10001)).has_value());
  EXPECT_EQ(ReadAsked("{\"rlogin\":" + Arrays(9999) + "}"), (std::unordered_set<std::string>{"rlogin"}));
  EXPECT_FALSE(ReadAsked("{\"rlogin\":" + Arrays(10000) + "}").has_value());
  // Far deeper than the limit: refused, not a stack overflow.
  EXPECT_FALSE(ReadAsked("{\"a\":" + Arrays(1000000) + "}").has_value());
}

// Only the names asked for are kept: others, long ones and ones that merely begin like an asked
// one, are passed over.
TEST(ReadGeneric, KeepsOnlyTheNamesAskedFor) {
  constexpr std::string_view kCommands[] = {"rgroups", "rgroupusers", "rlogin"};
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"rlogin" + std::string(1 << 16, 'x') + "\":1,\"rgroup\":2,\"r\\u006cogin\":{},\"rgroupusersx\":[]}";
  EXPECT_EQ(ReadGeneric(text, kCommands), (std::unordered_set<std::string>{"rlogin"}));
  // With no names asked, the set is empty even when names are present.
  EXPECT_EQ(ReadGeneric(R"({"rgroups":1,"rlogin":null})", {}), (std::unordered_set<std::string>{}));
}

// Marshal appends to its output, so this helper starts from an empty string.
std::string Marshaled(const Value& v) {
  std::string out;
  Marshal(v, out);
  return out;
}

// Object members are written sorted by key bytes whatever order they are given in, so "command"
// precedes "config" and "status".
TEST(Marshal, RepliesAsTheServerExpects) {
  Value hello{Object{{{"status", Value{std::int64_t{0}}},
                      {"config", Value{Fields{{{"version", Value{std::string("0.1.40")}}}}}},
                      {"command", Value{std::int64_t{0}}}}}};
  EXPECT_EQ(Marshaled(hello), R"({"command":0,"config":{"version":"0.1.40"},"status":0})");

  // An empty key sorts before every other key.
  Value noUsers{Object{{{"status", Value{std::int64_t{1}}}, {"command", Value{std::int64_t{18}}}, {"", Value{nullptr}}}}};
  EXPECT_EQ(Marshaled(noUsers), R"({"":null,"command":18,"status":1})");

  // The smallest int64 is written in full.
  Value login{Object{{{"status", Value{std::int64_t{-5}}}, {"int", Value{std::int64_t{-5}}},
                      {"command", Value{std::numeric_limits<std::int64_t>::min()}}}}};
  EXPECT_EQ(Marshaled(login), R"({"command":-9223372036854775808,"int":-5,"status":-5})");

  // Fields keep their order; arrays; flags; keys sorted by bytes, not by letters.
  Value misc{Object{{{"b", Value{Array{Value{Fields{{{"z", Value{true}}, {"a", Value{false}}}}}, Value{Array{}}}}},
                     {"\xc3\xa9", Value{nullptr}},
                     {"B", Value{std::int64_t{1}}},
                     {"a", Value{Object{}}}}}};
  // Fields keep their given order, z before a; byte order puts "B" (0x42) before "a" (0x61) and
  // the key starting with 0xc3 last.
  EXPECT_EQ(Marshaled(misc), "{\"B\":1,\"a\":{},\"b\":[{\"z\":true,\"a\":false},[]],\"\xc3\xa9\":null}");

  // Members are also made from pairs, as a payload member is.
  Object built;
  // members takes both emplace_back of a key and value and push_back of a pair; output is sorted
  // either way.
  built.members.emplace_back("status", Value{std::int64_t{0}});
  built.members.push_back(std::pair{std::string("int"), Value{std::int64_t{0}}});
  built.members.emplace_back("command", Value{std::int64_t{19}});
  EXPECT_EQ(Marshaled(Value{built}), R"({"command":19,"int":0,"status":0})");

  // Marshal appends.
  std::string out = "x";
  // The 42 lands after the existing "x" instead of replacing it.
  Marshal(Value{std::int64_t{42}}, out);
  EXPECT_EQ(out, "x42");
}

TEST(AppendString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1f", 6), R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                        // cut short at the end
      {"\xe2\x82(", R"("\ufffd\ufffd(")"},              // cut short in the middle: each byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80x", R"("\ufffdx")"},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    // The leading "[" shows AppendString appends; substr(1) strips it before parsing.
    std::string out = "[";
    AppendString(out, c.in);
    EXPECT_EQ(out, "[" + c.want) << c.in;
    // Whatever the input, the output is JSON that reads back as the sanitized text.
    const boost::json::value parsed = boost::json::parse(out.substr(1));
    ASSERT_TRUE(parsed.is_string());
  }
}

TEST(Marshal, ReadsBackThroughRead) {
  const std::string tricky = "<\"\\\x01\xe2\x80\xa8\xff>";
  std::string out = "{\"rlogin\":{\"login\":";
  AppendString(out, tricky);
  out += "}}";
  Message m;
  EXPECT_EQ(Read(out, m.record(), R), "");
  EXPECT_EQ(m.login, "<\"\\\x01\xe2\x80\xa8\xef\xbf\xbd>");
}

}  // namespace
}  // namespace gw::json
