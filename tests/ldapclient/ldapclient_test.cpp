// The adapter against a real slapd: dial rules, bind, search order, error texts, closes.
#include "common/ldapclient/ldapclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/old_tls_server.h"
#include "tests/fixtures/silent_server.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/slapd_suite.h"
#include "tests/fixtures/util.h"

namespace gw::ldapclient {
namespace {

using testing::Slapd;

// libldap takes its defaults from the environment (and ldaprc files) once, at its first use in the
// process. Set before any test runs, this switches certificate checks off for every handle that
// does not decide them itself.
const bool kChecksOffInEnvironment = ::setenv("LDAPTLS_REQCERT", "never", 1) == 0;

using testing::DroppingListener;
using testing::SilentServer;

class LdapClient : public testing::SlapdSuiteOn<testing::GatewayTest> {
 protected:
  static Handle bound() {
    DialResult d = Dial(slapd_->Url(), true);
    EXPECT_TRUE(d.error.ok()) << d.error.text;
    if (!d.connection) return nullptr;
    const Error e = d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword);
    EXPECT_TRUE(e.ok()) << e.text;
    return d.connection;
  }
};

TEST(LdapClientText, ErrorTextsCarryCodeDescriptionAndDetail) {
  EXPECT_EQ(ErrorText(49, ""), "LDAP Result Code 49 \"Invalid Credentials\": ");
  EXPECT_EQ(ErrorText(200, "ldap: connection closed"), "LDAP Result Code 200 \"Network Error\": ldap: connection closed");
  EXPECT_EQ(ErrorText(206, "x"), "LDAP Result Code 206 \"Empty password not allowed by the client\": x");
  EXPECT_EQ(Description(32), "No Such Object");
  EXPECT_EQ(Description(3), "Time Limit Exceeded");
  EXPECT_EQ(Description(4), "Size Limit Exceeded");
  EXPECT_EQ(Description(201), "Filter Compile Error");
}

TEST_F(LdapClient, DialFailuresAreNetworkErrors) {
  const int closedPort = testing::FreePort();
  struct Case {
    std::string url;
    std::string detail;
  } cases[] = {
      {"http://127.0.0.1:1/", "Unknown scheme 'http'"},
      {"127.0.0.1:389", "Unknown scheme ''"},
      {"cldap://127.0.0.1/", "unsupported scheme 'cldap'"},
      {"ldap://127.0.0.1:" + std::to_string(closedPort), "Can't contact LDAP server"},
      {"ldap://[::1", "invalid URL"},
  };
  for (const auto& c : cases) {
    const DialResult d = Dial(c.url, true);
    EXPECT_EQ(d.connection, nullptr) << c.url;
    EXPECT_EQ(d.error.code, kNetworkError) << c.url;
    EXPECT_NE(d.error.text.find("LDAP Result Code 200 \"Network Error\": " + c.detail), std::string::npos)
        << c.url << ": " << d.error.text;
  }
}

TEST_F(LdapClient, DialsEveryTransportSlapdOffers) {
  for (const std::string& url :
       {slapd_->Url(), slapd_->LdapiUrl(), "ldap://localhost:" + std::to_string(slapd_->Port())}) {
    const DialResult d = Dial(url, true);
    ASSERT_TRUE(d.error.ok()) << url << ": " << d.error.text;
    EXPECT_TRUE(d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok()) << url;
  }
}

TEST_F(LdapClient, SecureOnRefusesSelfSignedCertificateAndOffAcceptsIt) {
  // Only the setting decides, not the environment.
  ASSERT_TRUE(kChecksOffInEnvironment);
  const DialResult strict = Dial(slapd_->TlsUrl(), true);
  EXPECT_EQ(strict.connection, nullptr);
  EXPECT_NE(strict.error.text.find("LDAP Result Code 200 \"Network Error\""), std::string::npos) << strict.error.text;
  // The reason, not just that the handshake failed.
  EXPECT_EQ(strict.error.text,
            "LDAP Result Code 200 \"Network Error\": TLS handshake failed: certificate refused: self-signed certificate");

  const DialResult lax = Dial(slapd_->TlsUrl(), false);
  ASSERT_TRUE(lax.error.ok()) << lax.error.text;
  EXPECT_TRUE(lax.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok());
  // The relaxed check stays on its own handle: the next strict dial still verifies.
  EXPECT_EQ(Dial(slapd_->TlsUrl(), true).connection, nullptr);
}

// A name that stands for several addresses which drop connection attempts: the bound holds for
// the whole opening, not for each address, and an address that answers still gets its turn.
TEST_F(LdapClient, OpeningIsBoundedInAllOverEveryAddressOfAName) {
  const int port = slapd_->Port();
  const DroppingListener silent[] = {{"127.0.0.2", port}, {"127.0.0.3", port}, {"127.0.0.4", port}};
  for (const DroppingListener& l : silent) ASSERT_TRUE(l.ok());
  const std::string url = "ldap://directory.test:" + std::to_string(port);
  constexpr std::chrono::milliseconds bound{900};
  struct Case {
    std::vector<std::string> addresses;
    bool opens;
  } cases[] = {
      {{"127.0.0.2", "127.0.0.3", "127.0.0.4"}, false},
      {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}, true},
  };
  for (const Case& c : cases) {
    SetResolverForTest([&](const std::string& host) {
      return host == "directory.test" ? c.addresses : std::vector<std::string>{};
    });
    const auto start = std::chrono::steady_clock::now();
    const DialResult d = Dial(url, true, true, bound);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string name = ::testing::PrintToString(c.addresses);
    if (c.opens) {
      ASSERT_TRUE(d.error.ok()) << name << ": " << d.error.text;
      EXPECT_TRUE(d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok()) << name;
    } else {
      EXPECT_EQ(d.connection, nullptr) << name;
      EXPECT_EQ(d.error.text, "LDAP Result Code 200 \"Network Error\": ldap: connection not opened within 900 ms")
          << name;
    }
    // The whole bound for each address would take three times as long.
    EXPECT_LT(took, 2 * bound) << name;
  }
  SetResolverForTest(nullptr);
}

TEST_F(LdapClient, BindOutcomes) {
  DialResult d = Dial(slapd_->Url(), true);
  ASSERT_TRUE(d.error.ok());
  const Error empty = d.connection->Bind(Slapd::kServiceDN, "");
  EXPECT_EQ(empty.code, kEmptyPassword);
  EXPECT_EQ(empty.text,
            "LDAP Result Code 206 \"Empty password not allowed by the client\": ldap: empty password not allowed by "
            "the client");
  const Error wrong = d.connection->Bind(Slapd::kServiceDN, "not-it");
  EXPECT_EQ(wrong.code, 49);
  EXPECT_EQ(wrong.text.rfind("LDAP Result Code 49 \"Invalid Credentials\": ", 0), 0u) << wrong.text;
  EXPECT_TRUE(d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok());
}

TEST_F(LdapClient, SearchKeepsServerOrderAndSpelling) {
  Handle c = bound();
  ASSERT_TRUE(c);
  SearchRequest r;
  r.baseDN = "CN=G,OU=Example,DC=unit,DC=test";
  r.scope = 0;
  r.filter = "(objectClass=*)";
  r.attributes = {"member", "CN", "objectclass"};
  const SearchResult res = c->Search(r);
  ASSERT_TRUE(res.error.ok()) << res.error.text;
  ASSERT_EQ(res.entries.size(), 1u);
  const Entry& e = res.entries[0];
  EXPECT_EQ(e.dn, "cn=G,ou=Example,dc=unit,dc=test");
  ASSERT_EQ(e.attributes.size(), 3u);
  // Attributes come in the entry's stored order with the schema's spelling, not the request's.
  EXPECT_EQ(e.attributes[0].name, "objectClass");
  EXPECT_EQ(e.attributes[0].values, (std::vector<std::string>{"top", "group"}));
  EXPECT_EQ(e.attributes[1].name, "cn");
  EXPECT_EQ(e.attributes[2].name, "member");
  EXPECT_EQ(e.attributes[2].values.size(), 5u);
  EXPECT_EQ(e.attributes[2].values[1], "CN=H,OU=Example,DC=unit,DC=test");
}

TEST_F(LdapClient, SearchFailures) {
  Handle c = bound();
  ASSERT_TRUE(c);
  SearchRequest bad;
  bad.baseDN = Slapd::kSuffix;
  bad.filter = "(&(objectClass=group)( ))";
  EXPECT_EQ(c->Search(bad).error.code, kFilterCompileError);
  EXPECT_EQ(c->Search(bad).error.text.rfind("LDAP Result Code 201 \"Filter Compile Error\": ", 0), 0u);

  SearchRequest missing;
  missing.baseDN = "OU=Nowhere,DC=unit,DC=test";
  missing.filter = "(objectClass=*)";
  const SearchResult m = c->Search(missing);
  EXPECT_EQ(m.error.code, 32);
  EXPECT_EQ(m.error.text.rfind("LDAP Result Code 32 \"No Such Object\": ", 0), 0u) << m.error.text;

  // The server's own size limit ends the search; the entries sent before stay beside the error.
  SearchRequest limited;
  limited.baseDN = Slapd::kSuffix;
  limited.filter = "(objectClass=user)";
  limited.sizeLimit = 2;
  const SearchResult l = c->Search(limited);
  EXPECT_EQ(l.error.code, 4);
  EXPECT_EQ(l.error.text.rfind("LDAP Result Code 4 \"Size Limit Exceeded\": ", 0), 0u) << l.error.text;
  EXPECT_EQ(l.entries.size(), 2u);
}

TEST_F(LdapClient, LocalCloseFailsLaterRequestsAtOnce) {
  Handle c = bound();
  ASSERT_TRUE(c);
  c->Close();
  c->Close();
  EXPECT_TRUE(c->IsClosed());
  SearchRequest r;
  r.baseDN = Slapd::kSuffix;
  r.filter = "(objectClass=*)";
  EXPECT_EQ(c->Search(r).error.text, "LDAP Result Code 200 \"Network Error\": ldap: connection closed");
  EXPECT_EQ(c->Bind(Slapd::kServiceDN, Slapd::kServicePassword).text,
            "LDAP Result Code 200 \"Network Error\": ldap: connection closed");
}

const char* const kNames[] = {"p", "q", "r", "s", "t", "u", "w", "alice"};

// One search by account name on a shared connection: true when exactly that account came back.
bool findsOwnEntry(Connection& c, const std::string& sam) {
  SearchRequest r;
  r.baseDN = Slapd::kSuffix;
  r.filter = "(sAMAccountName=" + sam + ")";
  r.attributes = {"sAMAccountName"};
  const SearchResult res = c.Search(r);
  return res.error.ok() && res.entries.size() == 1 && res.entries[0].attributes.size() == 1 &&
         res.entries[0].attributes[0].values == std::vector<std::string>{sam};
}

TEST_F(LdapClient, ManyThreadsShareOneConnection) {
  Handle c = bound();
  ASSERT_TRUE(c);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string sam = kNames[(t + i) % 8];
        if (findsOwnEntry(*c, sam)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 32 * 20);
}

// Searches sent ahead from one thread are taken in any order, each with its own answer; one
// dropped untaken is abandoned and the connection goes on; several threads do so at once.
TEST_F(LdapClient, SearchesSentAheadAreTakenInAnyOrder) {
  Handle c = bound();
  ASSERT_TRUE(c);
  const std::vector<std::string> attributes = {"sAMAccountName"};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        std::vector<std::string> filters;
        for (const char* name : kNames) filters.push_back(std::string("(sAMAccountName=") + name + ")");
        std::vector<SearchTicket> tickets;
        for (const std::string& f : filters) {
          SearchView v;
          v.baseDN = Slapd::kSuffix;
          v.filter = f;
          v.attributes = attributes;
          tickets.push_back(c->SendSearch(v));
        }
        tickets[(t + round) % tickets.size()] = SearchTicket();  // dropped untaken
        for (size_t k = tickets.size(); k-- > 0;) {
          if (!tickets[k].valid()) continue;
          const SearchResult r = c->TakeSearch(tickets[k]);
          if (r.error.ok() && r.entries.size() == 1 && r.entries[0].attributes.size() == 1 &&
              r.entries[0].attributes[0].values == std::vector<std::string>{kNames[k]}) {
            ++good;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 4 * 10 * 7);
  EXPECT_TRUE(findsOwnEntry(*c, "alice"));
}

TEST(LdapClientSilent, UnansweredRequestsAndOpeningsAreBounded) {
  SilentServer silent;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(silent.port());
  // Plain TCP: the connect lands in the backlog, so only the request waits.
  DialResult d = Dial(url, true);
  ASSERT_TRUE(d.error.ok()) << d.error.text;
  d.connection->SetRequestTimeout(std::chrono::milliseconds(300));
  const Error e = d.connection->Bind("CN=x", "y");
  EXPECT_EQ(e.code, kNetworkError);
  EXPECT_EQ(e.text, "LDAP Result Code 200 \"Network Error\": ldap: no answer from the server within 300 ms");
  EXPECT_TRUE(silent.RequestArrived(std::chrono::seconds(10)));
  // The connection is given up: a server that left one request unanswered would hold the next.
  EXPECT_TRUE(d.connection->IsClosed());
  EXPECT_TRUE(d.connection->TimedOut());
  EXPECT_EQ(d.connection->Bind("CN=x", "y").text, "LDAP Result Code 200 \"Network Error\": ldap: connection closed");

  // A close while the request waits ends the wait at once.
  for (const bool shared : {true, false}) {
    DialResult w = Dial(url, true, shared);
    ASSERT_TRUE(w.error.ok()) << w.error.text;
    std::thread closer([&] {
      if (silent.RequestArrived(std::chrono::seconds(10))) w.connection->Close();
    });
    const Error closed = w.connection->Bind("CN=x", "y");
    closer.join();
    EXPECT_EQ(closed.text, "LDAP Result Code 200 \"Network Error\": ldap: response channel closed") << shared;
    EXPECT_FALSE(w.connection->TimedOut());
  }

  // ldaps: the TLS handshake never completes; the opening bound ends it.
  const DialResult tls = Dial("ldaps://127.0.0.1:" + std::to_string(silent.port()), false, true,
                              std::chrono::milliseconds(500));
  EXPECT_EQ(tls.connection, nullptr);
  EXPECT_EQ(tls.error.code, kNetworkError);
  EXPECT_NE(tls.error.text.find("not opened within 500 ms"), std::string::npos) << tls.error.text;
}

// The opening's own bound, as the gateway dials: 60 s for the connect and the TLS handshake.
TEST(LdapClientSilent, OpeningGivesUpAfterSixtySeconds) {
  SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  const DialResult d = Dial(silent.Url("ldaps"), true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.connection, nullptr);
  EXPECT_EQ(d.error.text, "LDAP Result Code 200 \"Network Error\": ldap: connection not opened within 60000 ms");
  EXPECT_GE(took, std::chrono::seconds(60));
  EXPECT_LT(took, std::chrono::seconds(60 + 60));
}

// A dial cancelled from another thread ends wherever it waits, connecting to an address that
// drops the attempt or in a TLS handshake that is never answered, with the cancel's own error; one
// cancelled before it starts fails at once. The opening bound is five minutes, so only the cancel
// can end these dials within the test's wait.
TEST(LdapClientSilent, CancelEndsADialWhereverItWaits) {
  using namespace std::chrono_literals;
  const std::string kCancelled = "LDAP Result Code 200 \"Network Error\": ldap: connection opening cancelled";
  const int port = testing::FreePort();
  const DroppingListener dropping("127.0.0.2", port);
  ASSERT_TRUE(dropping.ok());
  SilentServer silent;
  std::atomic<bool> resolving{false};
  SetResolverForTest([&](const std::string& host) {
    if (host != "dropping.test") return std::vector<std::string>{};
    resolving = true;
    return std::vector<std::string>{"127.0.0.2"};
  });
  struct Case {
    const char* name;
    std::string url;
    std::function<bool()> inProgress;
  } cases[] = {
      {"connecting", "ldap://dropping.test:" + std::to_string(port),
       [&] { return testing::WaitFor([&] { return resolving.load(); }, 30s); }},
      {"in the TLS handshake", silent.Url("ldaps"), [&] { return silent.RequestArrived(30s); }},
  };
  for (const Case& c : cases) {
    DialCancel cancel;
    // The certificate check on: a failed handshake would otherwise be tried again to name it.
    std::future<DialResult> dialed =
        std::async(std::launch::async, [&] { return Dial(c.url, true, true, 5min, &cancel); });
    ASSERT_TRUE(c.inProgress()) << c.name;
    cancel.Cancel();
    ASSERT_EQ(dialed.wait_for(60s), std::future_status::ready) << c.name;
    const DialResult d = dialed.get();
    EXPECT_EQ(d.connection, nullptr) << c.name;
    EXPECT_EQ(d.error.text, kCancelled) << c.name;
  }
  SetResolverForTest(nullptr);

  DialCancel before;
  before.Cancel();
  EXPECT_TRUE(before.Cancelled());
  const DialResult d = Dial(silent.Url("ldaps"), true, true, 5min, &before);
  EXPECT_EQ(d.connection, nullptr);
  EXPECT_EQ(d.error.text, kCancelled);
}

// TLS 1.0 and 1.1 are refused whatever `secure` says, on shared and private connections alike.
TEST(LdapClientTls, OldTlsVersionsAreRefused) {
  for (const std::string version : {"-tls1", "-tls1_1"}) {
    testing::OldTlsServer server(version);
    ASSERT_TRUE(server.error().empty()) << server.error();
    for (const bool secure : {true, false}) {
      for (const bool shared : {true, false}) {
        const DialResult d = Dial(server.Url(), secure, shared, std::chrono::seconds(10));
        EXPECT_EQ(d.connection, nullptr) << version << " secure " << secure << " shared " << shared;
        EXPECT_EQ(d.error.text.rfind("LDAP Result Code 200 \"Network Error\": TLS handshake failed", 0), 0u)
            << version << ": " << d.error.text;
        // Without the certificate check, the version is what fails.
        if (!secure) {
          EXPECT_NE(d.error.text.find("is older than TLS 1.2"), std::string::npos) << d.error.text;
        }
      }
    }
  }
}

TEST(LdapClientServer, ServerCloseIsNoticedWhileIdle) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  DialResult d = Dial(slapd.Url(), true);
  ASSERT_TRUE(d.error.ok());
  ASSERT_TRUE(d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok());
  slapd.Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return d.connection->IsClosed(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  SearchRequest r;
  r.baseDN = Slapd::kSuffix;
  r.filter = "(objectClass=*)";
  // The old connection stays closed: it never dials again on its own.
  EXPECT_EQ(d.connection->Search(r).error.text, "LDAP Result Code 200 \"Network Error\": ldap: connection closed");
}

TEST(LdapClientServer, UnsharedConnectionBindsAndSearches) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.error();
  DialResult d = Dial(slapd.Url(), true, false);
  ASSERT_TRUE(d.error.ok());
  EXPECT_EQ(d.connection->Bind(Slapd::kServiceDN, "wrong").code, 49);
  ASSERT_TRUE(d.connection->Bind(Slapd::kServiceDN, Slapd::kServicePassword).ok());
  SearchRequest r;
  r.baseDN = Slapd::kSuffix;
  r.filter = "(sAMAccountName=alice)";
  r.attributes = {"dn"};
  const SearchResult res = d.connection->Search(r);
  ASSERT_TRUE(res.error.ok()) << res.error.text;
  ASSERT_EQ(res.entries.size(), 1u);
  EXPECT_EQ(res.entries[0].dn, "cn=Alice Archer,ou=Staff,dc=unit,dc=test");
  slapd.Stop();
  EXPECT_NE(d.connection->Search(r).error.text.find("unable to read LDAP response packet"), std::string::npos);
  EXPECT_EQ(d.connection->Search(r).error.text, "LDAP Result Code 200 \"Network Error\": ldap: connection closed");
}

}  // namespace
}  // namespace gw::ldapclient
