#include "tests/ldaps/ldaps_env.h"

#include <ldap.h>

#include <cstdlib>
#include <cstring>

#include "tests/fixtures/util.h"

namespace gw::ldaps {
namespace {

testing::TestCa* ca = nullptr;

// Makes the CA and names it to libldap before anything in the process asks libldap a thing.
class TrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ca = new testing::TestCa;
    ASSERT_EQ(ca->error(), "");
    if (RunTrust() == Trust::kSystem) {
      ASSERT_EQ(::setenv("LDAPNOINIT", "1", 1), 0);
      ASSERT_EQ(::setenv("SSL_CERT_FILE", ca->CertificateFile().c_str(), 1), 0);
    } else {
      const std::string conf = ca->CertificateFile() + ".ldap.conf";
      testing::WriteFile(conf, "TLS_CACERT " + ca->CertificateFile() + "\n");
      ASSERT_EQ(::setenv("LDAPCONF", conf.c_str(), 1), 0);
    }
    // libldap took its defaults only now: the CA file it names is this run's.
    char* file = nullptr;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &file), LDAP_OPT_SUCCESS);
    const std::string named = file ? file : "";
    ldap_memfree(file);
    EXPECT_EQ(named, RunTrust() == Trust::kSystem ? "" : ca->CertificateFile());
  }
  void TearDown() override {
    delete ca;
    ca = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

}  // namespace

Trust RunTrust() {
  const char* trust = std::getenv("GW_LDAPS_TRUST");
  return trust && std::strcmp(trust, "system") == 0 ? Trust::kSystem : Trust::kLdapConf;
}

testing::TestCa& Ca() { return *ca; }

const char* Name(Served s) {
  switch (s) {
    case Served::kTrusted: return "trusted";
    case Served::kSelfSigned: return "self-signed";
    case Served::kWrongName: return "wrong-name";
    case Served::kExpired: return "expired";
  }
  return "?";
}

}  // namespace gw::ldaps
