// Writes arbitrary bytes as JSON strings and object keys: the output must be strict JSON that
// reads back as the text with bad bytes replaced, with none of the bytes the server must not see.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

using gw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string want = gw::fuzz::Sanitized(text);

  std::string out;
  gw::json::AppendString(out, text);
  Check(out == gw::fuzz::Quoted(text), "string differs from the wire rules");
  for (const char c : out) {
    const auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && c != '<' && c != '>' && c != '&', "unescaped byte in the output");
  }
  Check(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
        "raw U+2028/U+2029 in the output");
  const auto parsed = gw::fuzz::BoostParse(out, false);
  Check(parsed && parsed->is_string() && parsed->get_string() == want, "string does not read back");

  // The same bytes cut into keys of an object: sorted by bytes, values in place.
  gw::json::Object object;
  for (size_t i = 0; i < text.size(); i += 3) {
    object.members.emplace_back(text.substr(i, 3), gw::json::Value{static_cast<std::int64_t>(i)});
  }
  std::string encoded;
  gw::json::Marshal(gw::json::Value{object}, encoded);
  Check(gw::fuzz::BoostParse(encoded, false).has_value(), "object does not read back");
  std::vector<std::pair<std::string, std::int64_t>> sorted;
  for (const auto& [key, value] : object.members) sorted.emplace_back(key, std::get<std::int64_t>(value.v));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    const int c = std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size()));
    return c != 0 ? c < 0 : a.first.size() < b.first.size();
  });
  std::string expected = "{";
  for (const auto& [key, value] : sorted) {
    if (expected.size() > 1) expected += ',';
    gw::json::AppendString(expected, key);
    expected += ':' + std::to_string(value);
  }
  expected += '}';
  Check(encoded == expected, "object members not in ascending byte order");
  return 0;
}
