// Small text helpers the adapters share: ASCII case folding and trimming. Locale-free on purpose:
// host names, header names and directory names compare by their ASCII letters only.
#pragma once

#include <string>
#include <string_view>

namespace gw::text {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `s` without the leading and trailing bytes found in `blanks`.
inline std::string_view Trim(std::string_view s, std::string_view blanks = " \t") {
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace gw::text
