#include "common/sync/tasks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/util.h"

namespace gw::sync {
namespace {

using namespace std::chrono_literals;

// Holds every task that enters until Open.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(m_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 30s, [&] { return inside_ >= n; });
  }
  int Peak() {
    std::lock_guard lock(m_);
    return peak_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int peak_ = 0;
};

bool waitForThreads(int n) {
  return gw::testing::WaitFor([n] { return Threads() == n; }, 30s);
}

// A thread that tells its id and then calls `submit`, where alone it may sleep.
class Submitter {
 public:
  explicit Submitter(std::function<void()> submit)
      : thread_([this, submit = std::move(submit)] {
          tid_ = gettid();
          submit();
          returned_ = true;
        }) {}
  ~Submitter() { thread_.join(); }
  // Until it sleeps in `submit` (false when it returned instead).
  bool Asleep() {
    return gw::testing::WaitFor([&] { return returned_ || (tid_ != 0 && gw::testing::ThreadState(tid_) == 'S'); },
                                30s) &&
           !returned_;
  }
  bool Returned(std::chrono::milliseconds timeout) {
    return gw::testing::WaitFor([&] { return returned_.load(); }, timeout);
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// A task of `bytes` submitted from a thread of its own waits for room, and is taken once the gate
// opens.
void ExpectSubmitterWaitsFor(Gate& gate, std::size_t bytes) {
  Submitter submitter([bytes] { Go([] {}, bytes); });
  EXPECT_TRUE(submitter.Asleep());
  gate.Open();
  EXPECT_TRUE(submitter.Returned(30s));
}

// Every case starts with an empty pool.
class TasksTest : public gw::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    SetLingerForTest(0ms);
    ASSERT_TRUE(waitForThreads(0));
    SetLingerForTest(kTaskThreadLinger);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitIdle(30s));
    GatewayTest::TearDown();
  }
};

TEST_F(TasksTest, RunsAtMostTheBoundAtOnceAndEveryQueuedTaskLater) {
  Gate gate;
  std::atomic<int> ran{0};
  constexpr int kTasks = kMaxRunningTasks * 3;
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      gate.Pass();
      ++ran;
    });
  }
  ASSERT_TRUE(gate.WaitInside(kMaxRunningTasks));
  EXPECT_EQ(Threads(), kMaxRunningTasks);
  EXPECT_FALSE(WaitIdle(10ms));
  gate.Open();
  ASSERT_TRUE(WaitIdle(30s));
  EXPECT_EQ(ran, kTasks);
  EXPECT_EQ(gate.Peak(), kMaxRunningTasks);
}

TEST_F(TasksTest, AThreadWaitingForWorkTakesTheNextTask) {
  SetLingerForTest(60s);
  std::mutex m;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    Go([&] {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    });
    ASSERT_TRUE(WaitIdle(30s));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Threads(), 1);
}

TEST_F(TasksTest, ThreadsWithoutWorkEndAfterTheLinger) {
  SetLingerForTest(50ms);
  Gate gate;
  for (int i = 0; i < 8; ++i) Go([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitInside(8));
  gate.Open();
  EXPECT_TRUE(waitForThreads(0));
  // The pool starts threads again after it emptied.
  std::atomic<bool> ran{false};
  Go([&] { ran = true; });
  ASSERT_TRUE(WaitIdle(30s));
  EXPECT_TRUE(ran);
}

// Queued tasks are bounded by what they hold, not by their number: thousands of small ones
// queued behind a full set of running tasks leave the submitter going.
TEST_F(TasksTest, ASubmitterGoesOnPastThousandsOfSmallQueuedTasks) {
  Gate gate;
  constexpr int kQueued = 6000;
  {
    Submitter submitter([&] {
      for (int i = 0; i < kMaxRunningTasks + kQueued; ++i) Go([&] { gate.Pass(); }, 100);
    });
    EXPECT_TRUE(submitter.Returned(60s)) << "the submitter waited behind small tasks";
    EXPECT_TRUE(gate.WaitInside(kMaxRunningTasks));
    gate.Open();
  }
  ASSERT_TRUE(WaitIdle(60s));  // before the gate goes
}

// Held bytes bound running and queued tasks together at 256 MiB: a submitter waits while its task
// would pass the bound, and goes on as soon as tasks give their bytes back; a task larger than the
// bound runs when it is the only one holding any.
TEST_F(TasksTest, ASubmitterWaitsWhileTheHeldBytesWouldPassTheBound) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  Gate gate;
  // 255 MiB, with room left for what each task counts beside its bytes.
  for (int i = 0; i < 4; ++i) Go([&] { gate.Pass(); }, 60 * kMiB);
  Go([&] { gate.Pass(); }, 15 * kMiB);
  ASSERT_TRUE(gate.WaitInside(5));
  Go([] {});  // a small task still fits
  ExpectSubmitterWaitsFor(gate, 2 * kMiB);  // 257 MiB would pass the bound
  ASSERT_TRUE(WaitIdle(30s));

  std::atomic<bool> ran{false};
  Go([&] { ran = true; }, 512 * kMiB);
  ASSERT_TRUE(WaitIdle(30s));
  EXPECT_TRUE(ran);
}

// A submitter waiting for room gives up, dropping its task, once its flag is set and it is woken;
// one with room runs its task whatever the flag says.
TEST_F(TasksTest, AWaitingSubmitterGivesUpWhenWoken) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  Gate gate;
  Go([&] { gate.Pass(); }, 256 * kMiB);
  ASSERT_TRUE(gate.WaitInside(1));
  std::atomic<bool> giveUp{false};
  std::atomic<bool> ran{false};
  {
    Submitter submitter([&] { Go([&] { ran = true; }, kMiB, &giveUp); });
    ASSERT_TRUE(submitter.Asleep());
    giveUp = true;
    WakeSubmitters();
    EXPECT_TRUE(submitter.Returned(60s)) << "the submitter still waits for room";
    gate.Open();
  }
  ASSERT_TRUE(WaitIdle(30s));
  EXPECT_FALSE(ran);

  Go([&] { ran = true; }, kMiB, &giveUp);
  ASSERT_TRUE(WaitIdle(30s));
  EXPECT_TRUE(ran);
}

// A thread that cannot be created (here: no address space left for its stack) is logged and its
// task dropped; the submitter goes on. Checked in a child process that limits its own memory.
TEST_F(TasksTest, AThreadThatCannotBeCreatedIsLoggedAndTheSubmitterGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit leaves";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logger::SetStdoutForTest(-1);
    logger::Info("Test", "before");  // the log file is open before memory runs short
    std::ifstream status("/proc/self/status");
    long vmKiB = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stol(line.substr(7));
    }
    const rlim_t limit = static_cast<rlim_t>(vmKiB + 2048) * 1024;  // less than one thread's stack
    const struct rlimit rl{limit, limit};
    if (vmKiB == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    // Stacks that earlier threads left in the C library's cache are used up first.
    static std::promise<void> never;
    const std::shared_future<void> forever = never.get_future().share();
    int started = 0;
    while (started < 100 && StartDetached([forever] { forever.wait(); })) ++started;
    bool ran = false;
    Go([&] { ran = true; });
    Go([&] { ran = true; }, 10);
    _exit(ran ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = logs();
  // Once for the last of those, once for each of the two tasks.
  const std::vector<gw::testing::LogLine> lines = gw::testing::LogLines(log, "Run");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const gw::testing::LogLine& l) {
                            return l.level == "ERROR" && l.message.rfind("cannot start a thread: ", 0) == 0;
                          }),
            3)
      << log;
}

}  // namespace
}  // namespace gw::sync
