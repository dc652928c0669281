// What the ldaps tests share: a private CA that libldap is told to trust, and one slapd for each
// kind of server certificate.
//
// libldap reads its configuration (ldap.conf, the file LDAPCONF names, ldaprc files, LDAPTLS_*
// variables) once, at its first use in the process. So this program names its CA before any test
// runs (ldaps_env.cpp), and CTest runs it once as it is and once more under each override of the
// certificate check, and once with no CA named anywhere (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fixtures/slapd.h"
#include "tests/fixtures/test_ca.h"

namespace gw::ldaps {

// How this run names the CA to libldap, from GW_LDAPS_TRUST.
enum class Trust {
  kLdapConf,  // TLS_CACERT in an ldap.conf that LDAPCONF names (the default)
  kSystem,    // "system": nothing read (LDAPNOINIT) and the CA as OpenSSL's default file (SSL_CERT_FILE)
};
Trust RunTrust();

// The CA this run trusts; made before any test.
testing::TestCa& Ca();

// The certificate a server shows.
enum class Served {
  kTrusted,     // issued by the CA for IP:127.0.0.1 and DNS:ldap.unit.test
  kSelfSigned,  // the slapd fixture's own, for IP:127.0.0.1
  kWrongName,   // issued by the CA for IP:127.0.0.2 and DNS:ldap.elsewhere.test
  kExpired,     // issued by the CA for IP:127.0.0.1 and DNS:ldap.unit.test, valid only in 2020
};
const char* Name(Served s);

// A name of 127.0.0.1 that only the directory client's resolver seam knows (libldap checks
// "localhost" against the machine's own name instead).
inline constexpr const char* kServerName = "ldap.unit.test";

// A suite whose cases share one slapd per kind of certificate, started once for the suite.
template <class Base>
class LdapsSuiteOn : public Base {
 protected:
  static void SetUpTestSuite() {
    for (const Served s : {Served::kTrusted, Served::kSelfSigned, Served::kWrongName, Served::kExpired}) {
      testing::SlapdOptions o;
      if (s != Served::kSelfSigned) {
        const std::string names = s == Served::kWrongName ? "IP:127.0.0.2,DNS:ldap.elsewhere.test"
                                                          : std::string("IP:127.0.0.1,DNS:") + kServerName;
        const testing::TestCa::Issued issued = Ca().Issue(Name(s), names, s == Served::kExpired);
        ASSERT_FALSE(issued.certificateFile.empty()) << Ca().error();
        o.certificateFile = issued.certificateFile;
        o.keyFile = issued.keyFile;
      }
      servers_[static_cast<int>(s)] = std::make_unique<testing::Slapd>(o);
      ASSERT_TRUE(server(s).Start()) << Name(s) << ": " << server(s).error();
    }
  }
  static void TearDownTestSuite() {
    for (auto& s : servers_) s.reset();
  }
  static testing::Slapd& server(Served s) { return *servers_[static_cast<int>(s)]; }

 private:
  static inline std::unique_ptr<testing::Slapd> servers_[4];
};

}  // namespace gw::ldaps
