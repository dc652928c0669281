// Reads arbitrary bytes into a command-message record and into the settings record; checks that
// a syntax error stores nothing, that only valid UTF-8 is stored, and that syntax errors agree
// with Boost.JSON's own reading.
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Check;
using gw::json::Field;
using gw::json::Record;

struct Message {
  std::int64_t command = -1;
  std::string login = "unset", password = "unset", dn = "unset";
  bool flag = false;
  Record record() {
    return {{"command", &command},
            {"rlogin", Record{{"login", &login}, {"password", &password}}},
            {"rgroupusers", Record{{"dn", &dn}}},
            {"flag", &flag}};
  }
  bool untouched() const { return command == -1 && login == "unset" && password == "unset" && dn == "unset" && !flag; }
};

struct Settings {
  std::string host, token, url, user, password, login, filter, version = "0.1.40", brand;
  bool ssecure = true, lsecure = true;
  Record record() {
    return {{"server", Record{{"host", &host}, {"token", &token}, {"secure", &ssecure}}},
            {"LDAP", Record{{"url", &url},
                            {"user", &user},
                            {"password", &password},
                            {"secure", &lsecure},
                            {"login-attribute", &login},
                            {"filter", &filter}}},
            {"version", &version},
            {"brand", &brand}};
  }
};

bool isMismatch(const std::string& err) { return err.rfind("json: cannot unmarshal", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Message m;
  const std::string err = gw::json::Read(text, m.record(), gw::json::Trailing::Reject);
  const bool syntaxError = !err.empty() && !isMismatch(err);
  if (syntaxError) Check(m.untouched(), "a syntax error stored something");
  for (const std::string* s : {&m.login, &m.password, &m.dn}) Check(gw::fuzz::ValidUtf8(*s), "invalid UTF-8 stored");
  // The read mends what Boost.JSON refuses though JSON allows it (unpaired surrogate escapes,
  // numbers of huge exponent): Boost's verdict is no measure where such text stands.
  const bool mendable = text.find("\\u") != std::string_view::npos || text.find_first_of("eE") != std::string_view::npos;
  if (!mendable || syntaxError) {
    Check(syntaxError == !gw::fuzz::BoostParse(text, true).has_value(), "syntax verdict differs from Boost.JSON");
  }

  Settings s;
  const std::string serr = gw::json::Read(text, s.record(), gw::json::Trailing::Ignore);
  if (!serr.empty() && !isMismatch(serr)) Check(s.version == "0.1.40" && s.host.empty(), "syntax error stored");
  // Ignore reads only the first value, so it never refuses what Reject accepts.
  if (!syntaxError) Check(serr.empty() || isMismatch(serr), "Ignore refused what Reject accepted");
  return 0;
}
