// The one WebSocket client connection of the signaling link, guarded by one read-write lock:
// dials and Close take the write lock; a send hands its message to the connection's write queue
// under the read lock and waits for its write without any lock; a read takes the connection under
// the read lock and then reads without any lock, so Close can end a blocked read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/net/error.h"

namespace gw::socket {

inline constexpr int ReadOk = 0;
inline constexpr int ReadClosed = -1;
inline constexpr int ReadFailed = -2;
inline constexpr int ReadNoConnection = -3;
inline constexpr int ReadTimeout = -4;

// Request header fields: name -> values, each value sent on a line of its own.
using Header = std::map<std::string, std::vector<std::string>>;

using Error = net::Error;

class Connection;  // the client's connection object (common/socket internals)

class Websocket {
 public:
  // Dials `url` ("wss://..." or "ws://...") with `header`; `secure` false skips the certificate
  // check. Holds the write lock for the whole dial (at most 45 s). Logs a failed dial (module
  // "Connect") and returns false.
  bool Connect(const std::string& url, const Header& header, bool secure);
  // Closes the network connection (no close frame) and forgets it, once the message being written,
  // if any, has gone out or failed at the write bound; sends waiting behind it fail as sends after
  // the close do (false, no line). Without a write in progress it closes at once.
  void Close();
  // True while a connection is held.
  bool IsConnect();
  // Encodes `data` and sends it as one text message (frames of at most 4096 bytes). Returns once
  // its write has ended; concurrent sends go out whole, in the order they were handed over.
  bool SendJson(const json::Value& data);
  // Reads one whole message. `timeout` 0 means no time limit. Every code but ReadOk leaves no
  // connection held.
  std::pair<std::string, int> ReadMessage(std::chrono::nanoseconds timeout);

  // When the ping handler last found a connection held, in seconds since 1970 (0 before any ping).
  std::int64_t LastPing();

 private:
  // Answers one ping with a pong of the same payload (deadline 5 s); the write lock is held only
  // to note the ping. Returns an error, or none on success.
  Error apiHandler(const std::string& data);

  std::shared_mutex mutex_;
  [[maybe_unused]] std::string ip;
  std::int64_t lastPing = 0;
  [[maybe_unused]] bool connect = false;
  std::shared_ptr<Connection> conn;
};

}  // namespace gw::socket
