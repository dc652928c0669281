// One client WebSocket connection with its own I/O thread: every operation on the stream runs on
// that thread (Boost.Beast's async API), so the read, the writes, the pongs and the close frames
// never race. Other threads call the blocking members below, which post to it and wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/socket/server.h"

namespace gw::socket {

inline constexpr std::chrono::seconds kDialTimeout{45};
inline constexpr std::size_t kReadLimitBytes = 134217728;
inline constexpr std::size_t kFrameBytes = 4096;
inline constexpr std::chrono::seconds kPongTimeout{5};
inline constexpr std::chrono::seconds kCloseFrameTimeout{1};
inline constexpr std::chrono::seconds kCloseNotifyTimeout{5};
// A data write during which no byte goes out for this long (the server stopped reading) fails and
// ends the connection; a slow write that keeps moving never does.
inline constexpr std::chrono::seconds kWriteTimeout{30};

inline constexpr const char* kCloseSent = "websocket: close sent";
inline constexpr const char* kWriteTimeoutText = "websocket: write timeout";

struct ReadOutcome {
  enum Kind { Ok, Closed, Timeout, Failed };
  Kind kind = Failed;
  std::string data;   // the message, for Ok
  std::string error;  // the error text, for Timeout and Failed
};

// Which calls may run at once: `Close` from any thread at any time, beside any other call and
// more than once. `Read` from one thread at a time. `Write` and `Pong` one at a time between them
// (the wrapper's write lock orders them), either beside a `Read`. A connection is handed out only
// after its opening, so nothing runs beside the dial.
class Connection {
 public:
  virtual ~Connection() = default;

  // Reads one whole message; `timeout` 0 means none. `onPing` runs on the calling thread for each
  // ping the read meets, while the read waits; a non-empty error from it ends the read.
  virtual ReadOutcome Read(std::chrono::nanoseconds timeout,
                           const std::function<std::string(const std::string&)>& onPing) = 0;
  // Writes one text message. Returns the error text, empty on success; after a failure every
  // later write fails with the same text.
  virtual std::string Write(const std::string& text) = 0;
  // Writes a pong with `payload`, at most kPongTimeout including the wait for the write slot.
  virtual std::string Pong(const std::string& payload) = 0;
  // Closes the transport at once, without a close frame (TLS sends its close-notify, at most
  // kCloseNotifyTimeout); a read or write in progress ends. Idempotent.
  virtual void Close() = 0;
};

// Opens a connection to `url` ("wss" or "ws") with `header`; `secure` false skips every
// certificate check. The whole opening takes at most kDialTimeout. Nothing and `error` set on
// failure.
std::shared_ptr<Connection> Dial(const std::string& url, const Header& header, bool secure, std::string& error);

// Test seams: the bound of a data write, and of the whole opening.
void SetWriteTimeoutForTest(std::chrono::milliseconds timeout);
void SetDialTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace gw::socket
