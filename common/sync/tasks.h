// Runs short-lived tasks on a pool of at most kMaxRunningTasks threads; a task beyond that waits
// in a queue, and when the bytes that queued and running tasks hold together would pass the bound
// the submitter waits for room, so a flood of work slows its source down instead of exhausting
// threads or memory. Each task runs on its own thread to its end. A thread that finds no work
// waits kTaskThreadLinger for more before it ends, so a busy link does not pay for a new thread
// (and a cold allocator) per command, while an idle gateway soon holds no task threads. The last
// thread to end hands the pool's freed memory back to the system. Guarded by its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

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

// Waits until no task runs or waits, or `timeout` passes; true when all are done.
bool WaitIdle(std::chrono::milliseconds timeout);

// Threads the pool holds now, busy or waiting for work.
int Threads();

// How long a thread without work waits before it ends (kTaskThreadLinger by default).
void SetLingerForTest(std::chrono::milliseconds linger);

}  // namespace gw::sync
