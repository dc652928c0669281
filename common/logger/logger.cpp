// Log writer: the day's file is opened once per local date (append mode, one write per line), and
// the same bytes go to standard output from the same writer, one line after another, so lines
// never mix.
#include "common/logger/logger.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

// Lines reach the writer through a queue: whoever finds no writer at work becomes it and writes
// the lines the others queue meanwhile, each with one write to the file and one to standard
// output, oldest first. Those others wait for their own line only, so nobody waits for a lock
// that changes hands at every line, and the writes run back to back on one thread.
enum : std::uint32_t { kQueued, kSleeping, kWritten, kYourTurn };

struct Waiter {
  std::string* line;
  Waiter* next = nullptr;  // pushed before it; once taken by the writer, the one after it
  std::atomic<std::uint32_t> state{kQueued};
  Waiter* rest = nullptr;  // with kYourTurn: the lines to write after this one, oldest first
};

// Bit 0: a writer is at work. The rest: the lines queued for it since it last looked, newest
// first. Nothing is ever queued while no writer is at work, so no line can be left behind.
constexpr std::uintptr_t kBusy = 1;
std::atomic<std::uintptr_t> _queue{0};

// A writer writes at most this many lines in one turn, then hands the rest to the oldest of
// them, so its own caller waits a bounded time however many threads keep logging.
constexpr int kMaxTurn = 64;

// A writer takes a line in about a microsecond; a waiter that sleeps and is woken again costs
// more than that, so it watches for its line for a while first.
constexpr std::chrono::microseconds kSpin{10};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::uint32_t* futexWord(std::atomic<std::uint32_t>& state) { return reinterpret_cast<std::uint32_t*>(&state); }

// Waits for the writer to write the line or hand it the turn; answers which.
std::uint32_t awaitLine(Waiter& me) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (const std::uint32_t s = me.state.load(std::memory_order_acquire); s != kQueued) return s;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  std::uint32_t s = kQueued;
  if (!me.state.compare_exchange_strong(s, kSleeping, std::memory_order_acquire)) return s;
  while ((s = me.state.load(std::memory_order_acquire)) == kSleeping) {
    syscall(SYS_futex, futexWord(me.state), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
  }
  return s;
}

// The wake-up of a waiter that slept; it names an address only (see tell).
void wake(std::uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Tells `w`'s caller that its line is written (or that the turn is its own); answers the word to
// wake when it sleeps, or none. The waiter may return as soon as the state changes, so `w` is not
// touched after it: a wake-up names an address only, and one that lands on a later waiter at the
// same address is taken as spurious.
std::uint32_t* tell(Waiter* w, std::uint32_t state) {
  return w->state.exchange(state, std::memory_order_acq_rel) == kSleeping ? futexWord(w->state) : nullptr;
}

// What a writer does once its turn is over, so that the next writer need not wait for it: the
// wake-ups of the waiters that slept, and the hand-over of the turn.
struct AfterTurn {
  std::array<std::uint32_t*, kMaxTurn> sleepers{};
  int count = 0;
  Waiter* next = nullptr;

  void written(Waiter* w) {
    std::uint32_t* word = tell(w, kWritten);
    if (word == nullptr) return;
    if (count == static_cast<int>(sleepers.size())) {
      wake(word);
    } else {
      sleepers[count++] = word;
    }
  }
  ~AfterTurn() {
    for (int i = 0; i < count; ++i) wake(sleepers[i]);
    if (next != nullptr) {
      if (std::uint32_t* word = tell(next, kYourTurn)) wake(word);
    }
  }
};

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

// The writer's turn: `first`'s line, then `rest`, then whatever is queued meanwhile, until the
// queue is empty (the writer is then gone) or the turn is full. Sets in `after` the waiter the
// turn goes to, with the lines after it in its `rest`.
// Whatever it throws ends the process: a writer gone mid-turn would leave every later line waiting.
void writeTurn(std::string& first, Waiter* rest, AfterTurn& after) noexcept {
  std::lock_guard lock(_mutex);
  writeLine(first);
  int written = 1;
  for (;;) {
    while (rest != nullptr) {
      Waiter* w = rest;
      rest = w->next;
      writeLine(*w->line);
      ++written;
      after.written(w);
    }
    std::uintptr_t q = kBusy;
    if (_queue.compare_exchange_strong(q, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    q = _queue.exchange(kBusy, std::memory_order_acquire);
    // Newest first as queued: turned around so lines go out in the order they came.
    for (auto* w = reinterpret_cast<Waiter*>(q & ~kBusy); w != nullptr;) {
      Waiter* older = w->next;
      w->next = rest;
      rest = w;
      w = older;
    }
    if (written >= kMaxTurn) {
      rest->rest = rest->next;
      after.next = rest;
      return;
    }
  }
}

}  // namespace

namespace detail {

void write(std::string_view module, std::string_view level, std::string_view message,
           std::span<const format::Arg> v) {
  // The whole line but its time is made before it is queued, so the writer does little more than
  // the two writes.
  std::string line = format::Sprintf("%s\t%s\t%-16s%s\r\n", kTimePlaceholder, level, module,
                                     escapeControls(format::Format(message, v)));

  Waiter me{&line};
  AfterTurn after;  // done when this call returns, once the lock is let go
  std::uintptr_t q = _queue.load(std::memory_order_relaxed);
  for (;;) {
    if ((q & kBusy) == 0) {
      if (_queue.compare_exchange_weak(q, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        writeTurn(line, nullptr, after);
        return;
      }
      continue;
    }
    me.next = reinterpret_cast<Waiter*>(q & ~kBusy);
    if (_queue.compare_exchange_weak(q, reinterpret_cast<std::uintptr_t>(&me) | kBusy, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      if (awaitLine(me) == kWritten) return;
      writeTurn(line, me.rest, after);
      return;
    }
  }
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
