// One client WebSocket connection with its own I/O thread: every operation on the stream runs on
// that thread (Boost.Beast's async API), so the read, the writes, the pongs and the close frames
// never race. Other threads call the members below, which post to it. The I/O thread keeps
// messages read ahead (up to kReadAheadBytes) and a queue of messages to write, one write in
// progress at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/socket/server.h"

namespace gw::socket {

inline constexpr std::chrono::seconds kDialTimeout{45};
inline constexpr std::size_t kReadLimitBytes = 134217728;
inline constexpr std::size_t kFrameBytes = 4096;
// Messages read ahead and not yet taken hold at most about this much before the next read waits.
inline constexpr std::size_t kReadAheadBytes = 65536;
inline constexpr std::chrono::seconds kPongTimeout{5};
inline constexpr std::chrono::seconds kCloseFrameTimeout{1};
inline constexpr std::chrono::seconds kCloseNotifyTimeout{5};
// A data write during which no byte goes out for this long (the server stopped reading) fails and
// ends the connection; a slow write that keeps moving never does.
inline constexpr std::chrono::seconds kWriteTimeout{30};

inline constexpr const char* kCloseSent = "websocket: close sent";
inline constexpr const char* kWriteTimeoutText = "websocket: write timeout";

// One read: the message, or an error of class Closed (no text), Timeout or Failed.
struct ReadResult {
  std::string data;
  Error error;
};

// The end of one write, set once by the I/O thread; the sender waits for it.
class WriteEnd {
 public:
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    // After the unlock, so the sender does not wake only to wait for the lock.
    ended_.notify_one();
  }
  bool Finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
};

// The outcome of one Send. Of class Closed when the close came before its write began: nothing of
// it went out, as for a send after the close.
struct Written {
  Error error;
  WriteEnd done;
};

// Which calls may run at once: `Close` from any thread at any time, beside any other call and
// more than once. `Send` from any number of threads at once, beside everything else; messages go
// out whole, in the order their `Send` calls were made. `Read` from one thread at a time, and
// `Pong` only from inside its `onPing` (so one at a time), beside any `Send`. A connection is
// handed out only after its opening, so nothing runs beside the dial.
class Connection {
 public:
  virtual ~Connection() = default;

  // Reads one whole message; `timeout` 0 means none. Takes the oldest message read ahead when
  // there is one, without waiting for the I/O thread. `onPing` runs on the calling thread for each ping
  // the read meets, while the read waits; an error from it ends the read. A ping that comes while
  // no `Read` waits is answered in the next one.
  virtual ReadResult Read(std::chrono::nanoseconds timeout, const std::function<Error(const std::string&)>& onPing) = 0;
  // Queues one text message for writing and returns at once; `written` is finished once the write
  // has ended, its error set before (none on success). After a failure every later write fails
  // with the same error; a close fails the ones that have not begun, of class Closed.
  virtual void Send(std::string text, std::shared_ptr<Written> written) = 0;
  // Writes a pong with `payload`, at most kPongTimeout including the wait for the write slot.
  // Returns an error, or none on success.
  virtual Error Pong(const std::string& payload) = 0;
  // Closes the transport without a close frame, once the write in progress (a message or a pong)
  // has ended, which its own bound ensures; the writes queued behind it and every later one fail
  // at once, and the read in progress ends (a message that comes meanwhile is not handed out). TLS
  // sends its close-notify, at most kCloseNotifyTimeout, unless a write was cut off. Returns once
  // closed; idempotent.
  virtual void Close() = 0;
};

// Opens a connection to `url` ("wss" or "ws") with `header`; `secure` false skips every
// certificate check. The whole opening takes at most kDialTimeout. No connection and the error on
// failure.
struct DialResult {
  std::shared_ptr<Connection> connection;
  Error error;
};
DialResult Dial(const std::string& url, const Header& header, bool secure);

// Test seams: the bound of a data write, and of the whole opening.
void SetWriteTimeoutForTest(std::chrono::milliseconds timeout);
void SetDialTimeoutForTest(std::chrono::milliseconds timeout);
// Test seam: while on, the I/O thread keeps each read's outcome until a reader waits for one, so
// a test can have a message read before its reader asks for it; ReadsHeldForTest counts the
// outcomes kept so at the moment.
void HoldReadsForTest(bool on);
int ReadsHeldForTest();

}  // namespace gw::socket
