/*
 * Tests config::Init and Get against config.json files written into a temporary installation. The
 * table test writes each case's file or special node and runs Init under a deadline. It then
 * compares the return value, the whole Configuration record, the untimed log lines and the
 * standard-error file. The operator== and PrintTo overloads let EXPECT_EQ compare and print
 * records field by field. The other tests cover the timestamp on the standard-error line, the
 * built-in record before any Init, and reading from the working directory when no executable path
 * is known.
 */
#include "src/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>

#include "common/os/os.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/util.h"

namespace gw::config {

bool operator==(const ServerSettings& a, const ServerSettings& b) {
  return a.Host == b.Host && a.Token == b.Token && a.Secure == b.Secure;
}
bool operator==(const LDAPSettings& a, const LDAPSettings& b) {
  return a.Url == b.Url && a.User == b.User && a.Password == b.Password && a.Secure == b.Secure &&
         a.LoginAttribute == b.LoginAttribute && a.Filter == b.Filter;
}
bool operator==(const Configuration& a, const Configuration& b) {
  return a.Server == b.Server && a.LDAP == b.LDAP && a.Version == b.Version && a.Brand == b.Brand;
}
void PrintTo(const Configuration& c, std::ostream* os) {
  *os << "{server " << c.Server.Host << "|" << c.Server.Token << "|" << c.Server.Secure << ", ldap " << c.LDAP.Url
      << "|" << c.LDAP.User << "|" << c.LDAP.Password << "|" << c.LDAP.Secure << "|" << c.LDAP.LoginAttribute << "|"
      << c.LDAP.Filter << ", version " << c.Version << ", brand " << c.Brand << "}";
}

namespace {


// A gateway installed in a temporary directory: its config.json, its log folder, and a file that
// stands for standard error.
class Installed : public gw::testing::Installed {
 public:
  // The messages of the log lines, with their level and module.
  std::vector<std::string> LogLines() const { return gw::testing::UntimedLines(Logs()); }
};

// kComplete sets only the server host and token and the LDAP url, user and password, so everything
// else in Complete() comes from what Init fills in by itself.
const std::string kServer = R"("server":{"host":"signal.example:443","token":"tok"})";
const std::string kLDAP = R"("LDAP":{"url":"ldaps://dc.example","user":"svc","password":"pw"})";
const std::string kComplete = "{" + kServer + "," + kLDAP + "}";

// These match LogLines entries: the level, a tab, then the module padded to a fixed width before
// the message.
const std::string kNoServer = "ERROR\tConfig          server settings not found";
const std::string kNoLDAP = "ERROR\tConfig          ldap settings not found";

// The record after a successful Init of kComplete.
Configuration Complete() {
  Configuration c;
  c.Server = {"signal.example:443", "tok", true};
  c.LDAP = {"ldaps://dc.example", "svc", "pw", true, "", ""};
  c.Version = "0.1.40";
  c.Brand = "tarnivell-gateway";
  return c;
}
// The record after Init when the file set nothing.
Configuration Untouched() {
  Configuration c;
  // Init turns secure on for both sections even when the file sets nothing, while the record
  // before any Init has it off (see GetBeforeInitHoldsTheBuiltInValues).
  c.Server.Secure = c.LDAP.Secure = true;
  c.Version = "0.1.40";
  c.Brand = "tarnivell-gateway";
  return c;
}

// Init on a task of its own, so a read that blocks fails the case instead of hanging the suite;
// nothing when it did not return in time (a writer then releases an open that waits for one).
std::optional<bool> initWithDeadline(const std::string& configPath) {
  auto done = std::async(std::launch::async, Init);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  // If Init is stuck opening a FIFO, this non-blocking write open succeeds because a reader is
  // waiting, which releases that open. The immediate close then gives the read end-of-file, so
  // done.wait() returns instead of blocking as the async future otherwise would.
  const int fd = ::open(configPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  done.wait();
  return std::nullopt;
}

// Each case starts from a fresh installation. file writes the given bytes, special replaces
// config.json with a directory, a FIFO or a symlink, and stderrHolds must occur in standard error.
TEST(Config, InitTable) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nothing: no config.json at all
    bool ok;
    // When true, standard error holds exactly one timestamped line; when false, it must be empty.
    bool stderrLine;
    std::vector<std::string> log;
    std::function<Configuration()> want;
    // What config.json is when it is no file: "directory", "fifo" or a path it links to.
    std::string special = "";
    std::string stderrHolds = "";
  } cases[] = {
      {"missing", std::nullopt, false, false, {kNoServer}, Untouched},
      {"directory", std::nullopt, false, true, {kNoServer}, Untouched, "directory", "is not a regular file but a directory"},
      {"fifo", std::nullopt, false, true, {kNoServer}, Untouched, "fifo", "is not a regular file but a FIFO"},
      {"link_to_dev_zero", std::nullopt, false, true, {kNoServer}, Untouched, "/dev/zero",
       "is not a regular file but a character device"},
      // Only the first MiB is read: a first value that does not end within it stores nothing,
      // whatever follows it is never read.
      {"first_value_beyond_the_bound",
       "{" + kServer + "," + kLDAP + R"(,"brand":")" + std::string(1 << 20, 'b') + "\"}", false, true, {kNoServer},
       Untouched, "", "do not end within its first 1048576 bytes"},
      {"trailing_bytes_beyond_the_bound", kComplete + std::string(8 << 20, ' ') + "{", true, false, {}, Complete},
      {"empty", "", false, true, {kNoServer}, Untouched},
      {"blanks", " \n\t\r\n", false, true, {kNoServer}, Untouched},
      {"empty_object", "{}", false, false, {kNoServer}, Untouched},
      {"complete", kComplete, true, false, {}, Complete},
      {"syntax_error_stores_nothing", "{" + kServer + "," + kLDAP + ",}", false, true, {kNoServer}, Untouched},
      {"cut_short", "{" + kServer + "," + kLDAP, false, true, {kNoServer}, Untouched},
      {"comment", "// settings\n" + kComplete, false, true, {kNoServer}, Untouched},
      {"byte_order_mark", "\xef\xbb\xbf" + kComplete, false, true, {kNoServer}, Untouched},
      {"top_level_array", "[" + kComplete + "]", false, true, {kNoServer}, Untouched},
      {"top_level_null", "null", false, false, {kNoServer}, Untouched},
      {"secure_as_string_stays_on",
       "{" + kLDAP + R"(,"server":{"host":"signal.example:443","secure":"false","token":"tok"}})", true, true, {},
       Complete},
      {"secure_false",
       R"({"server":{"host":"signal.example:443","token":"tok","secure":false},"LDAP":{"url":"ldaps://dc.example","user":"svc","password":"pw","secure":false}})",
       true, false, {},
       [] {
         Configuration c = Complete();
         c.Server.Secure = c.LDAP.Secure = false;
         return c;
       }},
      {"letter_cases",
       R"j({"Server":{"HOST":"signal.example:443","Token":"tok"},"ldap":{"URL":"ldaps://dc.example","User":"svc","PASSWORD":"pw","Login-Attribute":"uid","FILTER":"(ou=x)"}})j",
       true, false, {},
       [] {
         Configuration c = Complete();
         c.LDAP.LoginAttribute = "uid";
         c.LDAP.Filter = "(ou=x)";
         return c;
       }},
      {"unknown_keys_ignored",
       R"({"comment":"hello","server":{"host":"signal.example:443","token":"tok","port":443,"extra":{"host":"no"}},)" +
           kLDAP + "}",
       true, false, {}, Complete},
      {"duplicates_applied_in_order",
       R"({"server":{"host":"first","token":"tok"},"server":{"host":"signal.example:443"},)" + kLDAP +
           R"(,"version":"1","version":"0.1.40"})",
       true, false, {}, Complete},
      {"second_object_ignored", kComplete + R"({"server":{"host":"other"}} and then not JSON at all)", true, false,
       {}, Complete},
      {"nulls_leave_fields", "{" + kServer + "," + kLDAP + R"(,"version":null,"brand":null})", true, false, {},
       Complete},
      {"null_ldap", "{" + kServer + R"(,"LDAP":null})", false, false, {kNoLDAP},
       [] {
         // The server section was complete and stays. LDAP null leaves LDAP at its defaults, and
         // Init reports the LDAP section as missing.
         Configuration c = Untouched();
         c.Server = Complete().Server;
         return c;
       }},
      {"blank_host_is_present", R"({"server":{"host":"   ","token":"tok"},)" + kLDAP + "}", true, false, {},
       [] {
         Configuration c = Complete();
         c.Server.Host = "   ";
         return c;
       }},
      {"ldap_missing", "{" + kServer + "}", false, false, {kNoLDAP},
       [] {
         Configuration c = Untouched();
         c.Server = Complete().Server;
         return c;
       }},
      {"both_incomplete", R"({"server":{"host":"h"},"LDAP":{"url":"u"}})", false, false, {kNoServer},
       [] {
         // Each section keeps the one value it got, but only the server message is logged even
         // though LDAP is incomplete too.
         Configuration c = Untouched();
         c.Server.Host = "h";
         c.LDAP.Url = "u";
         return c;
       }},
      {"version_and_brand_override", "{" + kServer + "," + kLDAP + R"(,"version":"","brand":"other"})", true, false,
       {},
       [] {
         Configuration c = Complete();
         c.Version = "";
         c.Brand = "other";
         return c;
       }},
      {"mistyped_value_among_good_ones",
       "{" + kServer + R"(,"LDAP":{"url":"ldaps://dc.example","filter":5,"user":"svc","password":"pw"}})", true, true,
       {}, Complete},
      {"server_not_an_object", R"({"server":"signal.example","LDAP":{}})", false, true, {kNoServer}, Untouched},
      {"escapes_and_bad_bytes",
       "{" + kLDAP + ",\"server\":{\"host\":\"signal.example:443\",\"token\":\"t\\u00e9\xff\"}}", true, false, {},
       [] {
         Configuration c = Complete();
         c.Server.Token = "t\xc3\xa9\xef\xbf\xbd";
         return c;
       }},
      {"unpaired_surrogate_escape",
       "{" + kLDAP + R"(,"server":{"host":"signal.example:443","token":"t\ud83d"}})", true, false, {},
       [] {
         Configuration c = Complete();
         // An unpaired surrogate escape is stored as that same replacement character.
         c.Server.Token = "t\xef\xbf\xbd";
         return c;
       }},
  };
  // A date, a time and at least one more character, ending in a newline; regex_match requires the
  // whole text to be that single line.
  const std::regex stderrLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed gw;
    // No case gives both a file and a special node, so create_directory, mkfifo and create_symlink
    // always find the path free.
    if (c.file) gw::testing::WriteFile(gw.path("config.json"), *c.file);
    if (c.special == "directory") {
      std::filesystem::create_directory(gw.path("config.json"));
    } else if (c.special == "fifo") {
      ASSERT_EQ(::mkfifo(gw.path("config.json").c_str(), 0600), 0);
    } else if (!c.special.empty()) {
      std::filesystem::create_symlink(c.special, gw.path("config.json"));
    }

    // Compared with c.ok, so a timed-out Init (nullopt) fails every case.
    EXPECT_EQ(initWithDeadline(gw.path("config.json")), c.ok);
    EXPECT_EQ(Get(), c.want());
    EXPECT_EQ(gw.LogLines(), c.log);
    const std::string err = gw.Stderr();
    if (c.stderrLine) {
      EXPECT_TRUE(std::regex_match(err, stderrLine)) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    // An empty stderrHolds is found at position 0 of any text, so this only constrains the cases
    // that set it.
    EXPECT_NE(err.find(c.stderrHolds), std::string::npos) << err;
  }
}

TEST(Config, StderrLineCarriesLocalDateAndTime) {
  // With TZ at UTC, the local time on the line equals what gmtime_r gives below, so the expected
  // prefix can be built here.
  setenv("TZ", "UTC", 1);
  tzset();
  Installed gw;
  // A string where a bool belongs makes Init fail and write the reader's message to standard
  // error.
  gw::testing::WriteFile(gw.path("config.json"), R"({"server":{"secure":"no"}})");
  const std::time_t before = std::time(nullptr);
  EXPECT_FALSE(Init());
  const std::time_t after = std::time(nullptr);
  const std::string err = gw.Stderr();
  bool matched = false;
  // The line's second may be any second between the two clock readings, so each one in that range
  // is tried as the prefix.
  for (std::time_t t = before; t <= after; ++t) {
    char prefix[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    matched = matched || err.rfind(prefix, 0) == 0;
  }
  EXPECT_TRUE(matched) << err;
  // The space after the date sits at index 10 and the time fills 11 to 18, so find(' ', 11)
  // returns 19 and the message starts at 20.
  EXPECT_EQ(err.substr(err.find(' ', 11) + 1),
            "json: cannot unmarshal string into field \"server.secure\" of type bool\n");
}

TEST(Config, GetBeforeInitHoldsTheBuiltInValues) {
  // Clears what earlier Init calls stored, so Get shows only the built-in values.
  ResetForTest();
  Configuration want;
  want.Version = "0.1.40";
  want.Brand = "tarnivell-gateway";
  EXPECT_EQ(Get(), want);
  EXPECT_FALSE(Get().Server.Secure);
  EXPECT_FALSE(Get().LDAP.Secure);
}

TEST(Config, NoExecutablePathReadsTheWorkingDirectory) {
  Installed gw;
  // Without an executable path Init reads config.json relative to the working directory. The test
  // therefore moves into the installation, and restores the previous directory before any
  // expectation can fail.
  os::SetExecutablePathForTest(std::nullopt);
  gw::testing::WriteFile(gw.path("config.json"), kComplete);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(gw.path(""));
  const bool ok = Init();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Get(), Complete());
}

}  // namespace
}  // namespace gw::config
