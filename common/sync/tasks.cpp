#include "common/sync/tasks.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>
#include <thread>

#include "common/logger/logger.h"

namespace gw::sync {
namespace {

struct Task {
  std::function<void()> run;
  std::size_t bytes = 0;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable work;     // a task was queued
  std::condition_variable changed;  // a task ended or left the queue
  std::deque<Task> queue;
  int threads = 0;
  int waiting = 0;  // threads parked for work
  std::size_t heldBytes = 0;  // held by running and queued tasks
  std::chrono::milliseconds linger = kTaskThreadLinger;

  bool idleLocked() const { return threads == waiting && queue.empty(); }
  bool roomLocked(std::size_t bytes) const {
    return heldBytes == 0 || bytes <= kMaxHeldTaskBytes - std::min(heldBytes, kMaxHeldTaskBytes);
  }
};

// Never destroyed: parked threads still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void runner(Task task) {
  Pool& p = pool();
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

void SetLingerForTest(std::chrono::milliseconds linger) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.linger = linger;
  p.work.notify_all();
}

}  // namespace gw::sync
