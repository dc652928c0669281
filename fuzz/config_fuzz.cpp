// config::Init over a config.json written from the input. The log folder is made impossible (a
// file named "log" beside the executable), so Init's log lines go nowhere, and the reader's error
// line goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "fuzz/fuzz_util.h"
#include "src/config/config.h"

namespace {

std::string dir;
int devNull = -1;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  gw::fuzz::Check(fd >= 0, "cannot write config.json");
  gw::fuzz::Check(::write(fd, data, size) == static_cast<ssize_t>(size), "short write");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/config_fuzz.XXXXXX";
  gw::fuzz::Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir = tmpl;
  writeFile(dir + "/log", nullptr, 0);
  gw::os::SetExecutablePathForTest(dir + "/gateway");
  devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  gw::logger::SetStdoutForTest(devNull);
  std::atexit([] {
    ::unlink((dir + "/config.json").c_str());
    ::unlink((dir + "/log").c_str());
    ::rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  writeFile(dir + "/config.json", data, size);
  gw::config::ResetForTest();
  gw::config::SetStderrForTest(devNull);
  const bool ok = gw::config::Init();
  const gw::config::Configuration c = gw::config::Get();
  for (const std::string* s : {&c.Server.Host, &c.Server.Token, &c.LDAP.Url, &c.LDAP.User, &c.LDAP.Password,
                               &c.LDAP.LoginAttribute, &c.LDAP.Filter, &c.Version, &c.Brand}) {
    gw::fuzz::Check(gw::fuzz::ValidUtf8(*s), "invalid UTF-8 stored");
  }
  const bool complete = !c.Server.Host.empty() && !c.Server.Token.empty() && !c.LDAP.Url.empty() &&
                        !c.LDAP.User.empty() && !c.LDAP.Password.empty();
  gw::fuzz::Check(ok == complete, "Init's result does not follow the required settings");
  return 0;
}
