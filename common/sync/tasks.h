// Runs short-lived tasks on detached threads, at most kMaxRunning at once; a task beyond that
// waits in a queue, and when the queue is full too the submitter waits for room, so a flood of
// work slows its source down instead of exhausting threads or memory. Guarded by its own mutex.
#pragma once

#include <chrono>
#include <functional>

namespace gw::sync {

inline constexpr int kMaxRunningTasks = 64;
inline constexpr int kMaxQueuedTasks = 4096;

// Starts `task` now when a thread is free, else queues it (waiting for room in the queue).
void Go(std::function<void()> task);

// Waits until no task runs or waits, or `timeout` passes; true when all are done.
bool WaitIdle(std::chrono::milliseconds timeout);

}  // namespace gw::sync
