#include "common/sync/tasks.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace gw::sync {
namespace {

std::mutex _mutex;
std::condition_variable _changed;
std::deque<std::function<void()>> _queue;
int _running = 0;

// Body of one pool thread: runs its first task, then whatever is queued, and ends when the
// queue is empty, so an idle gateway holds no task threads.
void runner(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(_mutex);
    if (_queue.empty()) {
      --_running;
      _changed.notify_all();
      return;
    }
    task = std::move(_queue.front());
    _queue.pop_front();
    _changed.notify_all();
  }
}

}  // namespace

void Go(std::function<void()> task) {
  std::unique_lock lock(_mutex);
  if (_running < kMaxRunningTasks) {
    ++_running;
    lock.unlock();
    std::thread(runner, std::move(task)).detach();
    return;
  }
  _changed.wait(lock, [] { return _queue.size() < static_cast<size_t>(kMaxQueuedTasks); });
  _queue.push_back(std::move(task));
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [] { return _running == 0 && _queue.empty(); });
}

}  // namespace gw::sync
