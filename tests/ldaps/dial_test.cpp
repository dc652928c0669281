// The adapter's ldaps dial against slapd servers whose certificates a private CA issued: what the
// check accepts, what it refuses and why, and that only `secure` decides whether it is made.
#include <ldap.h>

#include <cstdlib>

#include "common/ldapclient/ldapclient.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/ldaps/ldaps_env.h"

namespace gw::ldaps {
namespace {

using ldapclient::Dial;
using ldapclient::DialResult;
using testing::Slapd;

const std::string kRefused = "LDAP Result Code 200 \"Network Error\": TLS handshake failed: certificate refused: ";

// libldap's own default for handles that do not decide the check themselves.
int defaultCheck() {
  int check = -1;
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &check), LDAP_OPT_SUCCESS);
  return check;
}

// This run's override of the certificate check reached libldap's defaults, so the cases below
// prove that it has no say; without one, the default demands a valid certificate.
TEST(LdapsRun, OverrideOfTheCheckIsInLibldapsDefaults) {
  const bool overridden = RunTrust() == Trust::kLdapConf && (std::getenv("LDAPTLS_REQCERT") || std::getenv("LDAPRC"));
  EXPECT_EQ(defaultCheck(), overridden ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND);
}

class LdapsDial : public LdapsSuiteOn<testing::GatewayTest> {
 protected:
  void SetUp() override {
    LdapsSuiteOn<testing::GatewayTest>::SetUp();
    ldapclient::SetResolverForTest([](const std::string& host) {
      return host == kServerName ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    });
  }
  static std::string url(Served s, const std::string& host) {
    return "ldaps://" + host + ":" + std::to_string(server(s).TlsPort());
  }
};

TEST_F(LdapsDial, SecureOnAcceptsOnlyWhatTheCaVouchesForAndOffAcceptsAll) {
  struct Case {
    Served served;
    std::string host;
    std::string refusal;  // with `secure` on; empty: accepted
  } cases[] = {
      {Served::kTrusted, "127.0.0.1", ""},
      {Served::kTrusted, kServerName, ""},
      {Served::kSelfSigned, "127.0.0.1", "self-signed certificate"},
      {Served::kWrongName, "127.0.0.1", "IP address mismatch"},
      {Served::kWrongName, kServerName, "hostname mismatch"},
      {Served::kExpired, "127.0.0.1", "certificate has expired"},
      {Served::kExpired, kServerName, "certificate has expired"},
  };
  for (const Case& c : cases) {
    for (const bool secure : {true, false}) {
      for (const bool shared : {true, false}) {
        const std::string what = std::string(Name(c.served)) + " at " + c.host + (secure ? " secure" : " not secure") +
                                 (shared ? " shared" : " private");
        const DialResult d = Dial(url(c.served, c.host), secure, shared);
        if (secure && !c.refusal.empty()) {
          EXPECT_EQ(d.connection, nullptr) << what;
          EXPECT_EQ(d.error.text, kRefused + c.refusal) << what;
          continue;
        }
        if (!d.connection) {
          ADD_FAILURE() << what << ": " << d.error.text;
          continue;
        }
        const ldapclient::Error bound = d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword);
        EXPECT_TRUE(bound.ok()) << what << ": " << bound.text;
        const ldapclient::SearchResult found = d.connection->Search(
            ldapclient::SearchRequest{.baseDN = Slapd::kSuffix, .filter = "(sAMAccountName=alice)", .attributes = {}});
        EXPECT_TRUE(found.error.ok()) << what << ": " << found.error.text;
        EXPECT_EQ(found.entries.size(), 1u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace gw::ldaps
