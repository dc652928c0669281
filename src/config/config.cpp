// The settings record: filled by the package initialiser, read once from "config.json" by Init
// under the write lock of `_mutex`, copied whole under its read lock.
#include "src/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/format/format.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/os/os.h"

namespace gw::config {
namespace {

Configuration builtIn() {
  Configuration c;
  c.Version = kVersion;
  c.Brand = kBrand;
  return c;
}

std::shared_mutex _mutex;
Configuration _config = builtIn();
std::atomic<int> _stderr{STDERR_FILENO};

json::Record record(Configuration& c) {
  return {
      {"server", json::Record{{"host", &c.Server.Host}, {"token", &c.Server.Token}, {"secure", &c.Server.Secure}}},
      {"LDAP", json::Record{{"url", &c.LDAP.Url},
                            {"user", &c.LDAP.User},
                            {"password", &c.LDAP.Password},
                            {"secure", &c.LDAP.Secure},
                            {"login-attribute", &c.LDAP.LoginAttribute},
                            {"filter", &c.LDAP.Filter}}},
      {"version", &c.Version},
      {"brand", &c.Brand},
  };
}

// The settings file is read up to this size; a first value that does not end within it is
// refused. Far more than any real settings take, and what a wrong file can cost at most.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;

// Reads at most kMaxSettingsBytes of a regular file into `text`; `more` tells whether the file
// goes on beyond them. The error text when it is no regular file or a read fails.
std::string readSettings(int fd, const std::string& path, std::string& text, bool& more) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "stat " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "a socket";
    return format::Sprintf("%s is not a regular file but %s", path, kind);
  }
  text.resize(kMaxSettingsBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + path + ": " + std::strerror(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  more = got > kMaxSettingsBytes;
  text.resize(std::min(got, kMaxSettingsBytes));
  return "";
}

// One line on standard error, "YYYY/MM/DD HH:MM:SS <error>\n" in local time, one write.
void reportOnStderr(const std::string& error) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string line = format::Sprintf("%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, error);
  os::WriteAll(_stderr.load(), line);
}

}  // namespace

bool Init() {
  const std::string path = os::ExecutableDir() + "/config.json";
  // Without blocking: a FIFO would wait for a writer here, before any stop signal is watched.
  os::Fd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

  std::unique_lock lock(_mutex);
  os::Fd file(std::move(opened));  // declared after the lock: closed before it is released
  _config.Server.Secure = true;
  _config.LDAP.Secure = true;

  if (file.get() >= 0) {
    std::string text;
    bool more = false;
    std::string error = readSettings(file.get(), path, text, more);
    if (error.empty()) {
      error = json::Read(text, record(_config), json::Trailing::Ignore);
      if (more && error.rfind(json::kCutShort, 0) == 0) {
        error = format::Sprintf("%s: the settings do not end within its first %d bytes", path, kMaxSettingsBytes);
      }
    }
    if (!error.empty()) reportOnStderr(error);
  }

  if (_config.Server.Host.empty() || _config.Server.Token.empty()) {
    logger::Error("Config", "server settings not found");
    return false;
  }
  if (_config.LDAP.Url.empty() || _config.LDAP.User.empty() || _config.LDAP.Password.empty()) {
    logger::Error("Config", "ldap settings not found");
    return false;
  }
  return true;
}

Configuration Get() {
  std::shared_lock lock(_mutex);
  return _config;
}

void ResetForTest() {
  std::unique_lock lock(_mutex);
  _config = builtIn();
  _stderr = STDERR_FILENO;
}

void SetStderrForTest(int fd) { _stderr = fd; }

void SetForTest(const Configuration& record) {
  std::unique_lock lock(_mutex);
  _config = record;
}

}  // namespace gw::config
