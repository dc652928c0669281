// Bounds the TLS handshake of a dial, which libldap leaves unbounded: the socket is shut down at
// the deadline, which ends any wait on it.
#pragma once

#include <chrono>
#include <memory>

namespace gw::ldapclient::detail {

// Watches `fd` from construction until destruction.
class DialWatch {
 public:
  DialWatch(int fd, std::chrono::steady_clock::time_point deadline);
  ~DialWatch();
  DialWatch(const DialWatch&) = delete;
  DialWatch& operator=(const DialWatch&) = delete;
  // Whether the deadline came and the socket was shut down.
  bool Expired() const;

  struct Entry;  // the watchdog thread's view of one watch

 private:
  std::unique_ptr<Entry> entry_;
};

}  // namespace gw::ldapclient::detail
