/*
 * Stateless helpers for directory records: attribute lookup, checked decimal reading, expiry
 * conversion, refusal of DNs holding NUL, filter escaping and collapsing of doubled parentheses.
 * Each works on its arguments alone.
 */
#include "src/ldap/detail.h"

#include <limits>
#include <vector>

namespace gw::ldap::detail {
namespace {

// Writes the high nibble first, in lower case: '(' (0x28) becomes "28".
void appendHex(std::string& out, unsigned char c) {
  constexpr char digits[] = "0123456789abcdef";
  out += digits[c >> 4];
  out += digits[c & 0xf];
}

}  // namespace

std::optional<std::string> firstValue(const ldapclient::Entry& entry, std::string_view name) {
  for (const ldapclient::Attribute& a : entry.attributes) {
    if (a.name == name) {
      if (a.values.empty()) return std::nullopt;
      return a.values.front();
    }
  }
  return std::nullopt;
}

std::int64_t readDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // An empty text or a lone sign reads as 0.
  if (text.empty()) return 0;
  // Accumulate as a negative number, whose range holds the lowest value.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (overflow) continue;
    // Truncation toward zero makes this exact: n * 10 - digit falls below lowest just when n is
    // below (lowest + digit) / 10. After an overflow, the remaining characters are still checked
    // for being digits.
    if (n < (lowest + digit) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 - digit;
  }
  if (overflow) return negative ? lowest : std::numeric_limits<std::int64_t>::max();
  if (negative) return n;
  // "+9223372036854775808" accumulates to lowest, which has no positive counterpart, so it becomes
  // the maximum.
  return n == lowest ? std::numeric_limits<std::int64_t>::max() : -n;
}

std::int64_t expiryFromFileTime(std::int64_t intervals) {
  constexpr std::uint64_t kEpochIntervals = 116444736000000000ULL;
  constexpr std::int64_t kIntervalsPerSecond = 10000000;
  // The subtraction is done unsigned so that its wraparound is defined; expiries before 1970 come
  // out negative.
  const auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(intervals) - kEpochIntervals);
  return shifted / kIntervalsPerSecond;  // C++ division truncates toward zero
}

std::optional<std::string> refuseName(std::string_view dn) {
  constexpr int kInvalidDNSyntax = 34;
  if (dn.find('\0') == std::string_view::npos) return std::nullopt;
  return ldapclient::ErrorText(kInvalidDNSyntax, "ldap: NUL byte in DN");
}

std::string escapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\0' || c == '(' || c == ')' || c == '*' || c == '\\') {
      out += '\\';
      appendHex(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string collapseDoubledParentheses(const std::string& filter) {
  std::vector<size_t> open;
  std::vector<size_t> matchOf(filter.size(), std::string::npos);
  // A stack pairs each "(" with its ")", skipping the character after a backslash. A ")" with no
  // open "(" is ignored.
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == '\\') {
      ++i;
    } else if (filter[i] == '(') {
      open.push_back(i);
    } else if (filter[i] == ')' && !open.empty()) {
      matchOf[open.back()] = i;
      open.pop_back();
    }
  }
  std::vector<bool> drop(filter.size(), false);
  bool any = false;
  for (size_t i = 0; i + 1 < filter.size(); ++i) {
    const size_t close = matchOf[i];
    // "((cn=x))" gives matchOf[0] = 7 and matchOf[1] = 6, so positions 0 and 7 are dropped,
    // leaving "(cn=x)".
    if (close != std::string::npos && filter[i + 1] == '(' && matchOf[i + 1] == close - 1) {
      drop[i] = drop[close] = any = true;
    }
  }
  if (!any) return filter;
  std::string out;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (!drop[i]) out += filter[i];
  }
  return out;
}

}  // namespace gw::ldap::detail
