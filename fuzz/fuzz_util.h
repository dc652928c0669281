// Helpers the fuzz targets share: an independent UTF-8 reference and Boost.JSON's own reading.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace gw::fuzz
