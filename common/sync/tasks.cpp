#include "common/sync/tasks.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gw::sync {
namespace {

std::mutex _mutex;
std::condition_variable _work;     // a task was queued
std::condition_variable _changed;  // a task ended or left the queue
std::deque<std::function<void()>> _queue;
int _threads = 0;
int _waiting = 0;  // threads parked for work
std::chrono::milliseconds _linger = kTaskThreadLinger;

bool idleLocked() { return _threads == _waiting && _queue.empty(); }

void runner(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(_mutex);
    if (_queue.empty()) {
      ++_waiting;
      _changed.notify_all();
      const auto since = std::chrono::steady_clock::now();
      while (_queue.empty() && std::chrono::steady_clock::now() - since < _linger) {
        _work.wait_until(lock, since + _linger);
      }
      --_waiting;
      if (_queue.empty()) {
        const bool last = --_threads == 0;
        _changed.notify_all();
        lock.unlock();
        // Each thread's allocations leave freed pages in its arena; with no thread left they
        // would stay resident until the next burst.
        if (last) malloc_trim(0);
        return;
      }
    }
    task = std::move(_queue.front());
    _queue.pop_front();
    _changed.notify_all();
  }
}

}  // namespace

void Go(std::function<void()> task) {
  std::unique_lock lock(_mutex);
  // A parked thread is woken for the task, unless earlier tasks already claim every parked one.
  if (_waiting > static_cast<int>(_queue.size())) {
    _queue.push_back(std::move(task));
    _work.notify_one();
    return;
  }
  if (_threads < kMaxRunningTasks) {
    ++_threads;
    lock.unlock();
    std::thread(runner, std::move(task)).detach();
    return;
  }
  _changed.wait(lock, [] { return _queue.size() < static_cast<size_t>(kMaxQueuedTasks); });
  _queue.push_back(std::move(task));
  _work.notify_one();
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, idleLocked);
}

int Threads() {
  std::lock_guard lock(_mutex);
  return _threads;
}

void SetLingerForTest(std::chrono::milliseconds linger) {
  std::lock_guard lock(_mutex);
  _linger = linger;
  _work.notify_all();
}

}  // namespace gw::sync
