// Hand-over channels between tasks: unbuffered (a send returns once a receiver took the value) or
// with one slot (an offer never blocks; a value offered while the slot is full is dropped).
// Guarded by the channel's own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace gw::sync {

template <class T>
class Channel {
 public:
  // capacity 0: unbuffered; capacity 1: one pending value.
  explicit Channel(int capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Unbuffered: waits until a receiver has taken the value. One slot: waits for a free slot.
  void Send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const unsigned long long mine = ++sent_;
    changed_.notify_all();
    if (capacity_ == 0) changed_.wait(lock, [&] { return taken_ >= mine; });
  }

  // Never blocks. Unbuffered: succeeds only when a receiver is waiting. One slot: succeeds when
  // the slot is free. False when the value was dropped.
  bool TryOffer(T value) {
    std::lock_guard lock(mutex_);
    if (slot_.has_value() || (capacity_ == 0 && waiting_ == 0)) return false;
    slot_ = std::move(value);
    ++sent_;
    changed_.notify_all();
    return true;
  }

  T Receive() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return slot_.has_value(); });
    --waiting_;
    return takeLocked();
  }

  // Waits at most `timeout` for a value: the value, or nothing when the time passed first.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool got = changed_.wait_for(lock, timeout, [&] { return slot_.has_value(); });
    --waiting_;
    if (!got) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  const int capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  unsigned long long sent_ = 0;
  unsigned long long taken_ = 0;
  int waiting_ = 0;
};

}  // namespace gw::sync
