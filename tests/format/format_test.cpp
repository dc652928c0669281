/*
 * Table tests for Sprintf: each case pairs the formatted result with the text expected, and a loop
 * compares them. The first table covers verbs, widths and flags; the second covers misuse, where a
 * missing, extra or wrongly typed argument, an unknown verb or a lone trailing percent sign is
 * written into the output as a %!… marker rather than acted on.
 */
#include "common/format/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace gw::format {
namespace {

// Width is a minimum and never truncates: "%02d" of 2024 stays "2024", and "%03d" of -5 counts the
// sign inside the width, giving "-05".
TEST(Sprintf, VerbsWidthsAndFlags) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%02d:%02d:%02d.%03d", 9, 5, 7, 42), "09:05:07.042"},
      {Sprintf("%-16s|", "Start"), "Start           |"},
      {Sprintf("%-16s|", "ExactlySixteen16"), "ExactlySixteen16|"},
      {Sprintf("%-16s|", "SeventeenLetters!"), "SeventeenLetters!|"},
      {Sprintf("%02d%02d%02d.log", 2024, 2, 9), "20240209.log"},
      {Sprintf("%03d", -5), "-05"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v %v", "text", 17, true), "text 17 true"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%q", std::string("\x01\xff", 2)), "\"\\x01\\xff\""},
      {Sprintf("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("login %s in '%s'", "bob", "ldap://x"), "login bob in 'ldap://x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each "%n" yields only a MISSING marker, and the following "%s" verbs are marked the same way, so
// no verb ever reads past the arguments given.
TEST(Sprintf, MisuseIsMarkedNeverInterpreted) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("a %d b"), "a %!d(MISSING) b"},
      {Sprintf("%s%s", "x"), "x%!s(MISSING)"},
      {Sprintf("done", 1, "x"), "done%!(EXTRA int=1, string=x)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%n%n%n%s%s%s"), "%!n(MISSING)%!n(MISSING)%!n(MISSING)%!s(MISSING)%!s(MISSING)%!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace gw::format
