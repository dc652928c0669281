#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/service/service.h"

namespace gw::service {
namespace {

// As the product's main does: SIGINT and SIGTERM blocked before any thread exists, so the one
// sent to the process waits for Run's sigwait instead of ending the test program.
[[maybe_unused]] const bool kStopSignalsBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

class Events {
 public:
  void Add(const std::string& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(Run, StopSignalEndsTheRunThroughStop) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Events events;
    std::thread sender;
    Service s;
    s.program.Start = [&] {
      events.Add("start");
      // Like the gateway, start work on a task of its own and return at once.
      sender = std::thread([&, sig] {
        events.Add("signal");
        ::kill(::getpid(), sig);
      });
      return std::string();
    };
    s.program.Stop = [&] {
      events.Add("stop");
      return std::string("stop reported this");
    };
    EXPECT_EQ(service::Run(s), "stop reported this");
    sender.join();
    EXPECT_EQ(events.All(), (std::vector<std::string>{"start", "signal", "stop"}));
  }
}

TEST(Run, StartErrorIsReturnedWithoutWaiting) {
  Events events;
  Service s;
  s.program.Start = [&] { return std::string("cannot start"); };
  s.program.Stop = [&] {
    events.Add("stop");
    return std::string();
  };
  EXPECT_EQ(service::Run(s), "cannot start");
  EXPECT_EQ(events.All(), std::vector<std::string>{});
}

}  // namespace
}  // namespace gw::service
