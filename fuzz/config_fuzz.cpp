// config::Init over a config.json written from the input, against the settings worked out here from
// a reading of the file of its own (every member in order, from parser events) by the settings
// rules: only the first value counts and a syntax error stores nothing; keys match exactly, then
// without regard to ASCII case; null and values of the wrong type leave a field as it was, a wrong
// type is reported; duplicates apply in order; texts are stored with bad bytes as U+FFFD. Then the
// record, Init's result, the standard-error line and the one log line must all be as worked out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "src/config/config.h"

namespace {

using gw::fuzz::Check;
using gw::fuzz::Field;
using gw::fuzz::Outcome;

std::string dir, logFile, errFile, logTime;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot write a file");
  Check(::write(fd, data, size) == static_cast<ssize_t>(size), "short write");
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const gw::fuzz::Sandbox& s = gw::fuzz::MakeSandbox("config_fuzz");
  dir = s.dir;
  logFile = s.logFile;
  logTime = s.lineTime;
  errFile = dir + "/stderr";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeFile(dir + "/config.json", data, size);
  (void)::truncate(logFile.c_str(), 0);
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  gw::config::ResetForTest();
  gw::config::SetStderrForTest(err);
  const bool ok = gw::config::Init();
  ::close(err);
  const gw::config::Configuration c = gw::config::Get();

  gw::config::Configuration want;
  want.Version = "0.1.40";
  want.Brand = "tarnivell-gateway";
  want.Server.Secure = want.LDAP.Secure = true;
  const std::vector<Field> fields{
      {"server", std::vector<Field>{{"host", &want.Server.Host}, {"token", &want.Server.Token},
                                    {"secure", &want.Server.Secure}}},
      {"LDAP", std::vector<Field>{{"url", &want.LDAP.Url}, {"user", &want.LDAP.User}, {"password", &want.LDAP.Password},
                                  {"secure", &want.LDAP.Secure}, {"login-attribute", &want.LDAP.LoginAttribute},
                                  {"filter", &want.LDAP.Filter}}},
      {"version", &want.Version},
      {"brand", &want.Brand}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool reported = gw::fuzz::ApplyText(text, fields, false) != Outcome::Clean;

  Check(c.Server.Host == want.Server.Host && c.Server.Token == want.Server.Token &&
            c.Server.Secure == want.Server.Secure,
        "server settings differ");
  Check(c.LDAP.Url == want.LDAP.Url && c.LDAP.User == want.LDAP.User && c.LDAP.Password == want.LDAP.Password &&
            c.LDAP.Secure == want.LDAP.Secure && c.LDAP.LoginAttribute == want.LDAP.LoginAttribute &&
            c.LDAP.Filter == want.LDAP.Filter,
        "directory settings differ");
  Check(c.Version == want.Version && c.Brand == want.Brand, "version or brand differs");

  const bool server = !want.Server.Host.empty() && !want.Server.Token.empty();
  const bool directory = !want.LDAP.Url.empty() && !want.LDAP.User.empty() && !want.LDAP.Password.empty();
  Check(ok == (server && directory), "Init's result does not follow the required settings");
  const std::string log = readFile(logFile);
  const std::string line = !server ? "server settings not found" : !directory ? "ldap settings not found" : "";
  Check(log == (line.empty() ? "" : logTime + "\tERROR\tConfig          " + line + "\r\n"),
        "the log line differs");
  const std::string errors = readFile(errFile);
  Check(reported ? errors.size() > 20 && errors.find('\n') == errors.size() - 1 : errors.empty(),
        "the standard-error line differs");
  return 0;
}
