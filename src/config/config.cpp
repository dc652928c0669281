// The settings record: filled by the package initialiser, read once from "config.json" by Init
// under the write lock of `_mutex`, copied whole under its read lock.
#include "src/config/config.h"

#include <fcntl.h>
#include <unistd.h>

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

// Closes the descriptor it holds when it goes.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

// Reads the whole file; the error text when a read fails.
std::string readAll(int fd, const std::string& path, std::string& text) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read " + path + ": " + std::strerror(errno);
    if (n == 0) return "";
    text.append(buf, static_cast<size_t>(n));
  }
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
  File opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

  std::unique_lock lock(_mutex);
  File file(std::move(opened));  // declared after the lock: closed before it is released
  _config.Server.Secure = true;
  _config.LDAP.Secure = true;

  if (file.fd() >= 0) {
    std::string text;
    std::string error = readAll(file.fd(), path, text);
    if (error.empty()) error = json::Read(text, record(_config), json::Trailing::Ignore);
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
