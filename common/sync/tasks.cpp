#include "common/sync/tasks.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gw::sync {
namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable work;     // a task was queued
  std::condition_variable changed;  // a task ended or left the queue
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int waiting = 0;  // threads parked for work
  std::chrono::milliseconds linger = kTaskThreadLinger;

  bool idleLocked() const { return threads == waiting && queue.empty(); }
};

// Never destroyed: parked threads still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

void runner(std::function<void()> task) {
  Pool& p = pool();
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(p.mutex);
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

void Go(std::function<void()> task) {
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  // A parked thread is woken for the task, unless earlier tasks already claim every parked one.
  if (p.waiting > static_cast<int>(p.queue.size())) {
    p.queue.push_back(std::move(task));
    p.work.notify_one();
    return;
  }
  if (p.threads < kMaxRunningTasks) {
    ++p.threads;
    lock.unlock();
    std::thread(runner, std::move(task)).detach();
    return;
  }
  p.changed.wait(lock, [&] { return p.queue.size() < static_cast<size_t>(kMaxQueuedTasks); });
  p.queue.push_back(std::move(task));
  p.work.notify_one();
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
