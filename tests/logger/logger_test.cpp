/*
 * Checks what the logger writes and where, with the wall clock and the executable's location set
 * by the test. Each call becomes one line of time with milliseconds, level, module padded to
 * sixteen characters, formatted message and CR LF. The line is written to the day's file in a log
 * folder beside the executable and to standard output. The tests cover the layout, the escaping of
 * control bytes, the banner, one file per date, and folders or disks that fail. They also check
 * that lines stay whole when several processes or threads log at once.
 */
#include "common/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/os/os.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/util.h"

namespace gw::logger {
namespace {

using Clock = std::chrono::system_clock;
using gw::testing::ReadFile;
using gw::testing::ThreadState;

// A UTC wall-clock time; the tests run with TZ=UTC so this is also the local time.
Clock::time_point At(int year, int month, int day, int hour, int minute, int second, long nanos = 0) {
  // Zeroing the struct leaves no field unset. timegm reads it as UTC whatever TZ says.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm works in whole seconds, so the sub-second part is added afterwards. It is truncated if
  // the clock ticks more coarsely than a nanosecond.
  return Clock::from_time_t(timegm(&tm)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// The executable sits in a temporary directory, the clock is set by the test, and standard output
// goes to a file there.
class Logger : public gw::testing::GatewayTest {
 protected:
  void SetUp() override {
    // TZ is set before the base fixture starts. Local dates, and so file names and printed times,
    // then equal the UTC values At builds.
    setenv("TZ", "UTC", 1);
    tzset();
    GatewayTest::SetUp();
    // The seam reads now_ on every call, so each Set moves the time the next line carries. Being
    // atomic, now_ can be read from the threads of the concurrency test without a race.
    SetClockForTest([this] { return Clock::time_point(Clock::duration(now_.load())); });
    // This starting time is where the 09:05:07.042 in the later tests' expected lines comes from.
    Set(At(2024, 2, 9, 9, 5, 7, 42000000));
  }
  // Only the tick count is stored; the clock seam rebuilds the same time_point from it.
  void Set(Clock::time_point t) { now_ = t.time_since_epoch().count(); }
  std::string Log(const std::string& name) const { return ReadFile(installed().path("log/" + name)); }
  std::string Stdout() const { return installed().Stdout(); }

  std::atomic<Clock::rep> now_{0};
};

// The module is padded with spaces to sixteen characters and never truncated or separated: a
// sixteen-letter module runs straight into the message. Milliseconds are truncated, so 999999 ns
// prints .000 and 999999999 ns prints .999.
TEST_F(Logger, LineLayout) {
  struct Case {
    char level;  // I, W or E
    std::string module, message;
    long nanos;
    std::string want;
  } cases[] = {
      {'I', "Start", "server started", 42000000, "09:05:07.042\tINFO\tStart           server started\r\n"},
      {'W', "Signaling", "failed", 0, "09:05:07.000\tWARN\tSignaling       failed\r\n"},
      {'E', "Config", "server settings not found", 500000000,
       "09:05:07.500\tERROR\tConfig          server settings not found\r\n"},
      {'I', "Start", "", 0, "09:05:07.000\tINFO\tStart           \r\n"},
      {'I', "ExactlySixteen16", "msg", 0, "09:05:07.000\tINFO\tExactlySixteen16msg\r\n"},
      {'I', "SeventeenLetters!", "msg", 0, "09:05:07.000\tINFO\tSeventeenLetters!msg\r\n"},
      {'I', "M", "x", 999999, "09:05:07.000\tINFO\tM               x\r\n"},
      {'I', "M", "x", 1000000, "09:05:07.001\tINFO\tM               x\r\n"},
      {'I', "M", "x", 999999999, "09:05:07.999\tINFO\tM               x\r\n"},
      // A message is always a format, also without values.
      {'I', "M", "got %d and 100%%", 0, "09:05:07.000\tINFO\tM               got %!d(MISSING) and 100%\r\n"},
  };
  for (const auto& c : cases) {
    Set(At(2024, 2, 9, 9, 5, 7, c.nanos));
    // Sizes are taken first so that only the line this call appended is compared, in the file and
    // on standard output alike.
    const size_t fileBefore = Log("20240209.log").size(), outBefore = Stdout().size();
    switch (c.level) {
      case 'I':
        Info(c.module, c.message);
        break;
      case 'W':
        Warning(c.module, c.message);
        break;
      default:
        Error(c.module, c.message);
    }
    EXPECT_EQ(Log("20240209.log").substr(fileBefore), c.want);
    EXPECT_EQ(Stdout().substr(outBefore), c.want);
  }
}

// One call is one line, whatever its text holds: control bytes but TAB are escaped once, in
// the message and in the values alike, so no outside text can start a line of its own.
TEST_F(Logger, ControlBytesCannotForgeALine) {
  struct Case {
    std::string message, value, want;
  } cases[] = {
      {"two\nlines\r\n", "", "two\\nlines\\r\\n"},
      {"base: '%s'", "DC=unit,DC=test\r\n00:00:00.000\tINFO\tLDAP            login admin",
       "base: 'DC=unit,DC=test\\r\\n00:00:00.000\tINFO\tLDAP            login admin'"},
      {"close %s", std::string("a\0b\x01\x1b[2J\x1f\x7f\x80", 11), "close a\\x00b\\x01\\x1b[2J\\x1f\\x7f\x80"},
      {"tab\tkept %s", "\\n stays as written", "tab\tkept \\n stays as written"},
      {"%s", "caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
  };
  // The clock does not move here, so the whole file must equal the expected lines joined in call
  // order.
  std::string want;
  for (const auto& c : cases) {
    // Without a value the message alone is passed, which covers escaping in the format text
    // itself.
    if (c.value.empty()) {
      Info("M", c.message);
    } else {
      Info("M", c.message, c.value);
    }
    want += "09:05:07.042\tINFO\tM               " + c.want + "\r\n";
  }
  EXPECT_EQ(Log("20240209.log"), want);
  EXPECT_EQ(Stdout(), want);
}

// %v prints 17 as is, and %q wraps its value in quotes with the inner quote escaped.
TEST_F(Logger, ValuesFillTheVerbs) {
  Info("Signaling", "send message '%s' #%d [%d]", "config", 0, 0);
  Info("LDAP", "%v/%q", 17, "a\"b");
  EXPECT_EQ(Stdout(),
            "09:05:07.042\tINFO\tSignaling       send message 'config' #0 [0]\r\n"
            "09:05:07.042\tINFO\tLDAP            17/\"a\\\"b\"\r\n");
}

TEST_F(Logger, Banner) {
  // The banner is two lines: an empty Start line, then the brand, some notice text, and the
  // version with a v.
  Init("tarnivell-gateway", "0.1.40");
  const std::vector<std::string> lines = gw::testing::Lines(Log("20240209.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "09:05:07.042\tINFO\tStart           ");
  const std::string prefix = "09:05:07.042\tINFO\tStart           tarnivell-gateway ";
  ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix);
  const std::string notice = lines[1].substr(prefix.size());
  // The notice must be longer than " v0.1.40", so some text stands between the brand and the
  // version.
  ASSERT_GT(notice.size(), std::string(" v0.1.40").size());
  // 8 is the length of " v0.1.40".
  EXPECT_EQ(notice.substr(notice.size() - 8), " v0.1.40");
  EXPECT_NE(notice[0], ' ');
  EXPECT_EQ(Stdout(), Log("20240209.log"));
}

// Brand and version are values of the banner, not a format: a percent sign is written as it is.
TEST_F(Logger, BannerTakesBrandAndVersionAsValues) {
  Init("100%d brand", "0.%s");
  const std::vector<std::string> lines = gw::testing::Lines(Log("20240209.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("09:05:07.042\tINFO\tStart           100%d brand ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), " v0.%s");
}

// One file per local date: a change of date opens the new date's file, also when only the month
// or the year differs, and a clock set back appends to the earlier file.
TEST_F(Logger, FilePerDate) {
  std::filesystem::create_directories(installed().path("log"));
  // The earlier content must survive, which shows the day's file is appended to rather than
  // replaced.
  gw::testing::WriteFile(installed().path("log/20240209.log"), "from before\r\n");
  struct Step {
    Clock::time_point at;
    std::string message;
  } steps[] = {
      {At(2024, 2, 9, 23, 59, 59, 999999999), "last of the day"},
      {At(2024, 2, 10, 0, 0, 0, 0), "first of the next"},
      {At(2024, 3, 10, 12, 0, 0), "a month on, same day"},
      {At(2024, 2, 9, 8, 0, 0), "clock set back"},
      {At(2023, 2, 9, 8, 0, 0), "a year back"},
  };
  for (const auto& s : steps) {
    Set(s.at);
    Info("M", s.message);
  }
  EXPECT_EQ(Log("20240209.log"),
            "from before\r\n"
            "23:59:59.999\tINFO\tM               last of the day\r\n"
            "08:00:00.000\tINFO\tM               clock set back\r\n");
  EXPECT_EQ(Log("20240210.log"), "00:00:00.000\tINFO\tM               first of the next\r\n");
  EXPECT_EQ(Log("20240310.log"), "12:00:00.000\tINFO\tM               a month on, same day\r\n");
  EXPECT_EQ(Log("20230209.log"), "08:00:00.000\tINFO\tM               a year back\r\n");
  // Exactly four files exist: the three dates written here plus 20240209. A set-back clock opens
  // no extra file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed().path("log")), {}), 4);
}

// Without a log folder a date's lines go nowhere, standard output included; the next attempt is
// made at the next date.
TEST_F(Logger, NoWritableFolderWritesNothingUntilTheDateChanges) {
  // A regular file where the folder belongs makes opening the day's file fail.
  gw::testing::WriteFile(installed().path("log"), "a file where the folder should be");
  Info("M", "lost");
  Error("M", "lost too");
  // Removing the obstacle is not enough. The logger does not try again on the same date, and it
  // does not create the folder either.
  std::filesystem::remove(installed().path("log"));
  Info("M", "same date, still lost");
  EXPECT_EQ(Stdout(), "");
  EXPECT_FALSE(std::filesystem::exists(installed().path("log")));

  // A new date triggers a fresh attempt, which creates the folder, and output reaches standard
  // output again.
  Set(At(2024, 2, 10, 1, 2, 3));
  Info("M", "kept");
  EXPECT_EQ(Log("20240210.log"), "01:02:03.000\tINFO\tM               kept\r\n");
  EXPECT_EQ(Stdout(), Log("20240210.log"));
}

TEST_F(Logger, NoExecutablePathWritesNothing) {
  os::SetExecutablePathForTest(std::nullopt);
  Info("M", "lost");
  EXPECT_EQ(Stdout(), "");
}

TEST_F(Logger, CreatesMissingParents) {
  // The log folder is placed beside the executable: a/b/gateway logs to a/b/log, with the missing
  // parents created.
  os::SetExecutablePathForTest(installed().path("a/b/gateway"));
  Info("M", "deep");
  EXPECT_EQ(ReadFile(installed().path("a/b/log/20240209.log")), "09:05:07.042\tINFO\tM               deep\r\n");
}

TEST_F(Logger, FailedFileWriteStillReachesStdout) {
  std::filesystem::create_directories(installed().path("log"));
  // Writes to /dev/full fail with no space left. Unlike a missing folder, this still lets the line
  // reach standard output.
  std::filesystem::create_symlink("/dev/full", installed().path("log/20240209.log"));
  Info("M", "disk full");
  EXPECT_EQ(Stdout(), "09:05:07.042\tINFO\tM               disk full\r\n");
}

// Checks that `text` is exactly the lines of `want`, each once, in any order.
void ExpectSameLines(const std::string& text, const std::multiset<std::string>& want) {
  // The text must end with CR LF, so no last line is cut short. Shorter text is compared whole
  // rather than passed to substr, which would throw.
  ASSERT_EQ(text.size() >= 2 ? text.substr(text.size() - 2) : text, "\r\n");
  const std::vector<std::string> lines = gw::testing::Lines(text);
  // Comparing multisets ignores order but still catches lost, duplicated or torn lines.
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), want);
}

TEST_F(Logger, TwoProcessesAppendToOneFile) {
  constexpr int kLines = 300;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  for (int i = 0; i < kLines; ++i) Info(who, "line %d", i);
  // _exit ends the child without running the test framework's exit handlers a second time.
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::multiset<std::string> want;
  for (const char* w : {"child", "parent"}) {
    // %-16s reproduces the module padding of each expected line.
    for (int i = 0; i < kLines; ++i) want.insert(format::Sprintf("09:05:07.042\tINFO\t%-16sline %d", w, i));
  }
  ExpectSameLines(Log("20240209.log"), want);
}

TEST_F(Logger, ManyThreadsWriteWholeLinesInOneOrder) {
  constexpr int kThreads = 8, kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info(format::Sprintf("T%d", t), "line %d of a thread", i);
    });
  }
  for (auto& th : threads) th.join();

  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert(format::Sprintf("09:05:07.042\tINFO\t%-16sline %d of a thread", format::Sprintf("T%d", t), i));
    }
  }
  const std::string file = Log("20240209.log");
  ExpectSameLines(file, want);
  // Equal contents show that the file and standard output received the lines in the same order.
  EXPECT_EQ(Stdout(), file);  // the same order in both
}

}  // namespace
}  // namespace gw::logger
