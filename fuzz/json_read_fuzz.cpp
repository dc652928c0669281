// Reads arbitrary bytes into a command-message record (nothing but white space may follow) and into
// the settings record (only the first value counts), each checked against the same record filled
// by the record rules from a separate reading of the text (fuzz_util ApplyText): every field, and
// whether the read was clean, a mismatch or a syntax error.
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "fuzz/fuzz_util.h"

namespace {

using gw::fuzz::Check;
using gw::fuzz::Outcome;

// Each record lists its fields once, for the module's reader (gw::json::Field) and for the rules
// here (gw::fuzz::Field) alike.
struct Message {
  std::int64_t command = -1;
  std::string login = "unset", password = "unset", dn = "unset";
  bool flag = false;
  template <class F>
  std::vector<F> fields() {
    return {{"command", &command},
            {"rlogin", std::vector<F>{{"login", &login}, {"password", &password}}},
            {"rgroupusers", std::vector<F>{{"dn", &dn}}},
            {"flag", &flag}};
  }
  bool operator==(const Message&) const = default;
};

struct Settings {
  std::string host, token, url, user, password, login, filter, version = "0.1.40", brand;
  bool ssecure = true, lsecure = true;
  template <class F>
  std::vector<F> fields() {
    return {{"server", std::vector<F>{{"host", &host}, {"token", &token}, {"secure", &ssecure}}},
            {"LDAP", std::vector<F>{{"url", &url},
                                    {"user", &user},
                                    {"password", &password},
                                    {"secure", &lsecure},
                                    {"login-attribute", &login},
                                    {"filter", &filter}}},
            {"version", &version},
            {"brand", &brand}};
  }
  bool operator==(const Settings&) const = default;
};

Outcome outcomeOf(const std::string& err) {
  if (err.empty()) return Outcome::Clean;
  return err.rfind("json: cannot unmarshal", 0) == 0 ? Outcome::Mismatch : Outcome::Syntax;
}

template <class R>
void check(std::string_view text, gw::json::Trailing trailing) {
  R got, want;
  const Outcome read = outcomeOf(gw::json::Read(text, got.template fields<gw::json::Field>(), trailing));
  const Outcome expected = gw::fuzz::ApplyText(text, want.template fields<gw::fuzz::Field>(), trailing == gw::json::Trailing::Reject);
  Check(read == expected, "clean, mismatch or syntax error differs from the record rules");
  Check(got == want, "the record differs from the record rules");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (gw::fuzz::ParserReadingIsNoMeasure(text, gw::fuzz::Read(text, 10000))) return 0;
  check<Message>(text, gw::json::Trailing::Reject);
  check<Settings>(text, gw::json::Trailing::Ignore);
  return 0;
}
