// The gateway's directory side over ldaps: the shared connection and a login's private connection
// trust the CA that libldap's configuration names, and refuse what a check against it refuses.
#include "tests/ldap/directory_env.h"
#include "tests/ldaps/ldaps_env.h"

namespace gw::ldaps {
namespace {

using ldap::Connect;
using ldap::Login;
using ldap::StatusOk;
using ldap::StatusUnreachable;
using testing::Slapd;

const std::string kRefused =
    "connect error LDAP Result Code 200 \"Network Error\": TLS handshake failed: certificate refused: ";

class LdapsDirectory : public LdapsSuiteOn<ldap::DirectoryTest> {
 protected:
  static void useTls(Served s, bool secure) {
    config::Configuration c = settings(server(s));
    c.LDAP.Url = server(s).TlsUrl();
    c.LDAP.Secure = secure;
    config::SetForTest(c);
  }
  static std::string connectedTo(Served s) {
    return "connected to '" + server(s).TlsUrl() + "' as '" + Slapd::kServiceDN + "' base: 'DC=unit,DC=test'";
  }
  static std::string loggedIn(Served s) { return "login alice in '" + server(s).TlsUrl() + "'"; }
};

TEST_F(LdapsDirectory, SecureConnectionsTrustTheConfiguredCa) {
  useTls(Served::kTrusted, true);
  EXPECT_TRUE(Connect());
  EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{info(connectedTo(Served::kTrusted))});
  // The lookup on the shared connection, then the bind on a private one.
  EXPECT_EQ(Login("alice", "Alice-Pass-1"), StatusOk);
  EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{info(loggedIn(Served::kTrusted))});
}

TEST_F(LdapsDirectory, SecureConnectionsRefuseWhatTheCheckRefuses) {
  const struct {
    Served served;
    std::string reason;
  } cases[] = {
      {Served::kSelfSigned, "self-signed certificate"},
      {Served::kWrongName, "IP address mismatch"},
      {Served::kExpired, "certificate has expired"},
  };
  for (const auto& c : cases) {
    // The shared connection.
    useTls(c.served, true);
    EXPECT_FALSE(Connect()) << Name(c.served);
    EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{error(kRefused + c.reason)}) << Name(c.served);

    // A login's private connection, while the shared one was opened without the check.
    useTls(c.served, false);
    ASSERT_TRUE(Connect()) << Name(c.served);
    EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{info(connectedTo(c.served))}) << Name(c.served);
    useTls(c.served, true);
    EXPECT_EQ(Login("alice", "Alice-Pass-1"), StatusUnreachable) << Name(c.served);
    EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{error(kRefused + c.reason)}) << Name(c.served);

    // Without the check, the same login goes through.
    useTls(c.served, false);
    EXPECT_EQ(Login("alice", "Alice-Pass-1"), StatusOk) << Name(c.served);
    EXPECT_EQ(newLines(), std::vector<ldap::LogLine>{info(loggedIn(c.served))}) << Name(c.served);
  }
}

}  // namespace
}  // namespace gw::ldaps
