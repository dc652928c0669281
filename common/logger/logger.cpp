// Log writer: the day's file is opened once per local date (append mode, one write per line), and
// the same bytes go to standard output. One mutex is held from a line's clock reading to the end of
// its standard-output write, so lines never mix and come in the same order in both.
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

// Guards the state below and the writing of one line.
std::mutex _mutex;
int _file = -1;
// The local time of the second of the last line: lines mostly come many to a second.
std::optional<long long> _cachedSecond;
std::tm _cachedTm{};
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

// The local time of `second` (since the epoch), from the cache when it is the cached second.
const std::tm& localTime(long long second) {
  if (_cachedSecond != second) {
    const auto t = static_cast<std::time_t>(second);
    localtime_r(&t, &_cachedTm);
    _cachedSecond = second;
  }
  return _cachedTm;
}

// "hh:mm:ss.mmm", the first field of a line.
constexpr std::string_view kTimePlaceholder = "00:00:00.000";

void putTime(char* at, const std::tm& tm, int millis) {
  const auto two = [&](int pos, int value) {
    at[pos] = static_cast<char>('0' + value / 10 % 10);
    at[pos + 1] = static_cast<char>('0' + value % 10);
  };
  two(0, tm.tm_hour);
  two(3, tm.tm_min);
  two(6, tm.tm_sec);
  at[9] = static_cast<char>('0' + millis / 100);
  two(10, millis % 100);
}

// One line, under `_mutex`: the time field is filled in from the clock read here, so times in a
// file follow the order of its lines.
void writeLine(std::string& line) {
  const auto now = _clock ? _clock() : std::chrono::system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::tm& tm = localTime(secs.count());
  const int millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count());

  const Date date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  if (!_today || *_today != date) {
    if (_file >= 0) ::close(_file);
    _file = openFile(tm);
    _today = date;
  }
  if (_file < 0) return;

  putTime(line.data(), tm, millis);
  os::WriteAll(_file, line);
  os::WriteAll(_stdout, line);
}

}  // namespace

namespace detail {

void write(std::string_view module, std::string_view level, std::string_view message,
           std::span<const format::Arg> v) {
  // The whole line but its time is made before the lock, so the lock is held for the clock reading
  // and the two writes only.
  std::string line = format::Sprintf("%s\t%s\t%-16s%s\r\n", kTimePlaceholder, level, module,
                                     escapeControls(format::Format(message, v)));
  std::lock_guard lock(_mutex);
  writeLine(line);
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
  _cachedSecond.reset();
  _clock = nullptr;
  _stdout = STDOUT_FILENO;
}

}  // namespace gw::logger
