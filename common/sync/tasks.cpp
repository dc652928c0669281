#include "common/sync/tasks.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logger/logger.h"

namespace gw::sync {
namespace {

struct Task {
  std::function<void()> run;
  std::size_t bytes = 0;
};

// A task waiting in Await, asleep, that Go may hand a task to.
struct Sleeper {
  std::shared_ptr<Completion> done;
  bool ending = false;  // counted in Pool::ending
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;     // a task was queued
  std::condition_variable changed;  // a task ended or left the queue, or a sleeper came or went
  std::deque<Task> queue;
  int threads = 0;
  int waiting = 0;  // threads parked for work
  int ending = 0;   // running tasks inside an EndingSoon
  std::vector<Sleeper> sleepers;  // oldest first
  int sleepingEnding = 0;         // sleepers counted in ending
  std::size_t heldBytes = 0;  // held by running and queued tasks
  std::chrono::milliseconds linger = kTaskThreadLinger;
  std::chrono::milliseconds lazyWake = kLazyWake;

  bool idleLocked() const { return threads == waiting && queue.empty(); }
  bool roomLocked(std::size_t bytes) const {
    return heldBytes == 0 || bytes <= kMaxHeldTaskBytes - std::min(heldBytes, kMaxHeldTaskBytes);
  }
};

thread_local bool _inTask = false;
thread_local bool _markedEnding = false;  // this thread counts in Pool::ending now
thread_local int _nesting = 0;            // tasks run inside an Await on this thread

// Never destroyed: parked threads still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void runner(Task task) {
  Pool& p = pool();
  _inTask = true;
  for (;;) {
    task.run();
    task.run = nullptr;  // what it holds goes before its bytes are given back
    std::unique_lock lock(p.mutex);
    p.heldBytes -= task.bytes;
    task.bytes = 0;
    p.changed.notify_all();
    if (p.queue.empty()) {
      ++p.waiting;
      p.changed.notify_all();
      const auto since = std::chrono::steady_clock::now();
      while (p.queue.empty() && std::chrono::steady_clock::now() - since < p.linger) {
        p.work.wait_until(lock, since + p.linger);
      }
      --p.waiting;
      if (p.queue.empty()) {
        const bool last = --p.threads == 0;
        p.changed.notify_all();
        lock.unlock();
        // Each thread's allocations leave freed pages in its arena; with no thread left they
        // would stay resident until the next burst.
        if (last) malloc_trim(0);
        return;
      }
    }
    task = std::move(p.queue.front());
    p.queue.pop_front();
    p.changed.notify_all();
  }
}

// Inside an Await: runs the oldest queued task on this thread, if any and not too deep already.
bool runQueued() {
  if (!_inTask || _nesting >= kMaxNestedTasks) return false;
  Pool& p = pool();
  Task task;
  const bool marked = _markedEnding;
  {
    std::lock_guard lock(p.mutex);
    if (p.queue.empty()) return false;
    task = std::move(p.queue.front());
    p.queue.pop_front();
    // Busy with this one, the waiting task takes nothing more until it is back in its wait.
    if (marked) --p.ending;
    p.changed.notify_all();
  }
  _markedEnding = false;
  ++_nesting;
  task.run();
  task.run = nullptr;  // what it holds goes before its bytes are given back
  --_nesting;
  _markedEnding = marked;
  std::lock_guard lock(p.mutex);
  p.heldBytes -= task.bytes;
  if (marked) ++p.ending;
  p.changed.notify_all();
  return true;
}

}  // namespace

bool StartDetached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception& e) {  // std::system_error, or bad_alloc for its state
    logger::Error("Run", "cannot start a thread: %s", e.what());
    return false;
  }
}

void Go(std::function<void()> run, std::size_t bytes, const std::atomic<bool>* giveUp) {
  Pool& p = pool();
  bytes += kTaskCostBytes;
  std::unique_lock lock(p.mutex);
  p.changed.wait(lock, [&] { return p.roomLocked(bytes) || (giveUp && *giveUp); });
  if (!p.roomLocked(bytes)) return;  // given up
  p.heldBytes += bytes;
  Task task{std::move(run), bytes};
  // A task about to end and still awake takes it; waking a parked thread would cost more than the
  // wait.
  if (p.ending - p.sleepingEnding > static_cast<int>(p.queue.size())) {
    p.queue.push_back(std::move(task));
    return;
  }
  // A task asleep in Await takes it: the one wake-up most often outlasts that wait too.
  if (!p.sleepers.empty()) {
    Sleeper s = std::move(p.sleepers.front());
    p.sleepers.erase(p.sleepers.begin());
    if (s.ending) --p.sleepingEnding;
    p.changed.notify_all();
    p.queue.push_back(std::move(task));
    lock.unlock();
    s.done->hand();
    return;
  }
  // A parked thread is woken for the task, unless earlier tasks already claim every parked one.
  if (p.waiting > static_cast<int>(p.queue.size()) || p.threads >= kMaxRunningTasks) {
    p.queue.push_back(std::move(task));
    // Woken after the unlock, the thread does not at once wait for the lock still held here.
    lock.unlock();
    p.work.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  auto shared = std::make_shared<Task>(std::move(task));
  if (StartDetached([shared] { runner(std::move(*shared)); })) return;
  lock.lock();
  --p.threads;
  if (p.threads > 0) {
    p.queue.push_back(std::move(*shared));  // a running thread takes it when it is done
    p.work.notify_one();
    return;
  }
  p.heldBytes -= shared->bytes;
  p.changed.notify_all();
}

void WakeSubmitters() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.changed.notify_all();
}

EndingSoon::EndingSoon() : counted_(_inTask && !_markedEnding) {
  if (!counted_) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  ++p.ending;
  _markedEnding = true;
}

EndingSoon::~EndingSoon() {
  if (!counted_) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  --p.ending;
  _markedEnding = false;
}

void Completion::Finish() { raise(finished_, false); }

bool Completion::Finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Completion::hand() { raise(handed_, true); }

void Completion::raise(bool& flag, bool wakeLazy) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    flag = true;
    wake = sleeping_ && (wakeLazy || !lazy_);
  }
  // After the unlock, so the waiter does not wake only to wait for the lock.
  if (wake) woken_.notify_one();
}

void Await(const std::shared_ptr<Completion>& done) {
  Pool& p = pool();
  for (;;) {
    if (done->Finished()) return;
    if (runQueued()) continue;
    const bool helper = _inTask && _nesting < kMaxNestedTasks;
    std::chrono::milliseconds lazyWake{0};
    if (helper) {
      std::lock_guard lock(p.mutex);
      if (!p.queue.empty()) continue;
      lazyWake = p.lazyWake;
      p.sleepers.push_back({done, _markedEnding});
      if (_markedEnding) ++p.sleepingEnding;
      p.changed.notify_all();
    }
    {
      std::unique_lock lock(done->mutex_);
      const auto woken = [&] { return done->finished_ || done->handed_; };
      done->sleeping_ = true;
      // Whichever comes first, a new task or kLazyWake, also serves an end that came meanwhile.
      done->lazy_ = helper;
      if (!helper || !done->woken_.wait_for(lock, lazyWake, woken)) {
        done->lazy_ = false;
        done->woken_.wait(lock, woken);
      }
      done->sleeping_ = false;
      done->handed_ = false;
    }
    if (helper) {
      // Still listed unless Go handed it a task.
      std::lock_guard lock(p.mutex);
      const auto it =
          std::find_if(p.sleepers.begin(), p.sleepers.end(), [&](const Sleeper& s) { return s.done == done; });
      if (it != p.sleepers.end()) {
        if (it->ending) --p.sleepingEnding;
        p.sleepers.erase(it);
        p.changed.notify_all();
      }
    }
  }
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.changed.wait_for(lock, timeout, [&] { return p.idleLocked(); });
}

int Threads() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.threads;
}

int SleepersForTest() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return static_cast<int>(p.sleepers.size());
}

bool WaitSleepersForTest(int n, std::chrono::milliseconds timeout) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  return p.changed.wait_for(lock, timeout, [&] { return static_cast<int>(p.sleepers.size()) == n; });
}

void SetLazyWakeForTest(std::chrono::milliseconds after) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.lazyWake = after;
}

void SetLingerForTest(std::chrono::milliseconds linger) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.linger = linger;
  p.work.notify_all();
}

}  // namespace gw::sync
