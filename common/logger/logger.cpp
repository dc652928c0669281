// Log writer: the day's file is opened once per local date (append mode, one write per line), and
// the same bytes go to standard output under the same lock, so lines never mix.
#include "common/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "common/os/os.h"

namespace gw::logger {
namespace {

constexpr std::string_view kNotice = "(c) 2026 Tarnivell Systems";

struct Date {
  int year, month, day;
  bool operator==(const Date&) const = default;
};

std::mutex _mutex;
int _file = -1;
std::optional<Date> _today;
std::function<std::chrono::system_clock::time_point()> _clock;
int _stdout = STDOUT_FILENO;

void makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      const std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return;
    }
  }
}

// Opens (creating it if needed) the log file of `tm`'s date; -1 when it cannot.
int openFile(const std::tm& tm) {
  const std::optional<std::string> exe = os::ExecutablePath();
  if (!exe) return -1;
  const size_t slash = exe->rfind('/');
  const std::string dir = (slash == std::string::npos ? std::string(".") : exe->substr(0, slash)) + "/log";
  makeDirs(dir);
  const std::string name = format::Sprintf("%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return ::open((dir + "/" + name).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Control bytes of the message (but TAB) written as \r, \n or \xNN, so no text from outside
// (a server's message, a close reason, a name) can end a line and start a forged one.
std::string escapeControls(std::string text) {
  const auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  std::size_t i = 0;
  while (i < text.size() && !isControl(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) return text;  // the usual case
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(text, 0, i);
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
  return out;
}

}  // namespace

namespace detail {

void write(std::string_view module, std::string_view level, std::string_view message,
           std::span<const format::Arg> v) {
  // Everything but the time is made before the lock: the lock is held for the time and the writes.
  const std::string tail =
      format::Sprintf("\t%s\t%-16s%s\r\n", level, module, escapeControls(format::Format(message, v)));

  std::lock_guard lock(_mutex);
  const auto now = _clock ? _clock() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto sinceEpoch = now.time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch))
                   .count();
  if (nanos < 0) nanos += 1000000000;

  const Date date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  if (!_today || *_today != date) {
    if (_file >= 0) ::close(_file);
    _file = openFile(tm);
    _today = date;
  }
  if (_file < 0) return;

  char time[16];
  const int n = std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(nanos / 1000000));
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + tail.size());
  line.append(time, static_cast<std::size_t>(n)).append(tail);
  os::WriteAll(_file, line);
  os::WriteAll(_stdout, line);
}

}  // namespace detail

void Init(std::string_view brand, std::string_view version) {
  Info("Start", "");
  Info("Start", "%s %s v%s", brand, kNotice, version);
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(_mutex);
  _clock = std::move(clock);
}

void SetStdoutForTest(int fd) {
  std::lock_guard lock(_mutex);
  _stdout = fd;
}

void ResetForTest() {
  std::lock_guard lock(_mutex);
  if (_file >= 0) ::close(_file);
  _file = -1;
  _today.reset();
  _clock = nullptr;
  _stdout = STDOUT_FILENO;
}

}  // namespace gw::logger
