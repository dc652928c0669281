// One process-wide thread waits for the earliest deadline of all dials in progress.
#include "common/ldapclient/watchdog.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace gw::ldapclient::detail {

struct DialWatch::Entry {
  int fd = -1;
  bool expired = false;
};

namespace {

class Watchdog {
 public:
  static Watchdog& instance() {
    // Never destroyed: its thread may outlive every static destructor.
    static Watchdog* w = new Watchdog();
    return *w;
  }

  void add(DialWatch::Entry* e, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    watches_.insert({deadline, e});
    changed_.notify_one();
  }
  void remove(DialWatch::Entry* e) {
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
      if (it->second == e) {
        watches_.erase(it);
        break;
      }
    }
  }
  bool expired(const DialWatch::Entry* e) {
    std::lock_guard lock(mutex_);
    return e->expired;
  }

 private:
  // Detached: the process may end (with _exit) while it waits.
  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (watches_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = watches_.begin();
      // A copy: the watch may be removed while this thread waits.
      const auto deadline = first->first;
      if (std::chrono::steady_clock::now() < deadline) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      DialWatch::Entry* e = first->second;
      watches_.erase(first);
      e->expired = true;
      ::shutdown(e->fd, SHUT_RDWR);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, DialWatch::Entry*> watches_;
};

}  // namespace

DialWatch::DialWatch(int fd, std::chrono::steady_clock::time_point deadline)
    : entry_(std::make_unique<Entry>(Entry{fd, false})) {
  Watchdog::instance().add(entry_.get(), deadline);
}

DialWatch::~DialWatch() { Watchdog::instance().remove(entry_.get()); }

bool DialWatch::Expired() const { return Watchdog::instance().expired(entry_.get()); }

}  // namespace gw::ldapclient::detail
