// Runs short-lived tasks on a pool of at most kMaxRunningTasks threads; a task beyond that waits
// in a queue, and when the bytes that queued and running tasks hold together would pass the bound
// the submitter waits for room, so a flood of work slows its source down instead of exhausting
// threads or memory. A thread that finds no work
// waits kTaskThreadLinger for more before it ends, so a busy link does not pay for a new thread
// (and a cold allocator) per command, while an idle gateway soon holds no task threads. The last
// thread to end hands the pool's freed memory back to the system. A task waiting in Await for
// another thread's work lends its thread to queued tasks meanwhile. Guarded by its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace gw::sync {

inline constexpr int kMaxRunningTasks = 64;
// Bytes that running and queued tasks may hold together; one task larger than this runs alone.
// The bound is on bytes, not on the number of tasks: a submitter that also has other work (the
// signaling reader answers pings) is not stopped by a backlog of small tasks.
inline constexpr std::size_t kMaxHeldTaskBytes = std::size_t{256} << 20;
// What every task counts beside its own bytes. A queued command holds some 200 bytes of its own
// (its queue slot, the function with its captures, the shared copy's control block, the
// allocator's headers); rounded up to 1 KiB, so the bound errs on the side of memory and still
// leaves room for a quarter of a million small commands.
inline constexpr std::size_t kTaskCostBytes = 1024;
inline constexpr std::chrono::seconds kTaskThreadLinger{5};

// Starts `body` on a thread of its own, detached. A thread that cannot be created (no memory, the
// system's thread limit) is the one failure of this kind, and it is handled here for every caller:
// logged (module "Run", "cannot start a thread: %s") and `body` dropped; false then.
bool StartDetached(std::function<void()> body);

// Hands `task` to a waiting thread, or starts one when fewer than kMaxRunningTasks exist, else
// queues it; when no thread can be created the task waits for a running one, or is dropped (with
// the line of StartDetached) when there is none. `bytes` is what the task holds until it ends,
// counted with kTaskCostBytes; first waits while the held bytes would pass kMaxHeldTaskBytes
// (unless no task holds any). A submitter whose `giveUp` holds when it is woken (WakeSubmitters)
// stops waiting and drops the task.
void Go(std::function<void()> task, std::size_t bytes = 0, const std::atomic<bool>* giveUp = nullptr);
// Wakes every submitter waiting for room, to look at its `giveUp` again.
void WakeSubmitters();

// Marks the running task, while it lives, as ending soon: the task does nothing more but wait for
// something that ends in bounded time (its reply's write). A task handed to Go meanwhile may wait
// for this thread instead of waking a parked one, which costs more than that wait. Outside a task
// of the pool it does nothing.
class EndingSoon {
 public:
  EndingSoon();
  ~EndingSoon();
  EndingSoon(const EndingSoon&) = delete;
  EndingSoon& operator=(const EndingSoon&) = delete;

 private:
  const bool counted_;
};

// The end of work that another thread does for the one that waits (a reply's write), set once.
class Completion {
 public:
  // Once, from any thread; wakes the waiter only when it sleeps.
  void Finish();
  bool Finished();

 private:
  friend void Await(const std::shared_ptr<Completion>& done);
  friend void Go(std::function<void()> task, std::size_t bytes, const std::atomic<bool>* giveUp);
  void hand();
  void raise(bool& flag, bool wakeLazy);

  std::mutex mutex_;
  std::condition_variable woken_;
  bool finished_ = false;
  bool handed_ = false;  // Go queued a task for this waiter
  bool sleeping_ = false;
  bool lazy_ = false;  // asleep where Go can hand it a task: Finish need not wake it
};

// Waits until `done` is finished. A task of the pool keeps its thread at work meanwhile: it runs
// queued tasks (at most kMaxNestedTasks inside one another), and while it sleeps Go may hand it a
// new one, so a single wake-up serves both the new task and, most often, the end of this wait,
// where a parked thread would need one wake-up and this wait's end another. Asleep so, it is not
// woken by Finish itself but by the new task, or kLazyWake after it slept down. A task run inside
// the wait ends before the wait returns.
inline constexpr int kMaxNestedTasks = 4;
inline constexpr std::chrono::milliseconds kLazyWake{1};
void Await(const std::shared_ptr<Completion>& done);

// Waits until no task runs or waits, or `timeout` passes; true when all are done.
bool WaitIdle(std::chrono::milliseconds timeout);

// Threads the pool holds now, busy or waiting for work.
int Threads();

// Tasks asleep in Await that Go may hand a task to; the wait is for there being `n` of them.
int SleepersForTest();
bool WaitSleepersForTest(int n, std::chrono::milliseconds timeout);

// How long a task asleep in Await, whose end has come, waits for a new task (kLazyWake by default).
void SetLazyWakeForTest(std::chrono::milliseconds after);

// How long a thread without work waits before it ends (kTaskThreadLinger by default).
void SetLingerForTest(std::chrono::milliseconds linger);

}  // namespace gw::sync
