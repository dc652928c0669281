// The wrapper over the one signaling connection: the dial and Close under the write lock; a send
// hands its message to the connection's write queue under the read lock and waits for the write
// with no lock; the read takes the connection under the read lock and then reads with no lock, so
// Close can end a blocked read and the ping handler can take the write lock.
#include "common/socket/server.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "common/logger/logger.h"
#include "common/socket/connection.h"

namespace gw::socket {

bool Websocket::Connect(const std::string& url, const Header& header, bool secure) {
  std::unique_lock lock(mutex_);
  // A held connection is closed but stays referenced: only a successful dial replaces it.
  if (conn) conn->Close();
  DialResult dialed = Dial(url, header, secure);
  if (!dialed.connection) {
    // The header is never logged: it carries the token.
    logger::Error("Connect", "failed to connect to %s: %v", url, dialed.error.text);
    return false;
  }
  conn = std::move(dialed.connection);
  return true;
}

void Websocket::Close() {
  std::unique_lock lock(mutex_);
  if (!conn) return;
  conn->Close();
  conn.reset();
}

bool Websocket::IsConnect() {
  std::shared_lock lock(mutex_);
  return conn != nullptr;
}

bool Websocket::SendJson(const json::Value& data) {
  std::string text;
  json::Marshal(data, text);
  const auto written = std::make_shared<Written>();
  {
    // Only the hand-over to the connection's queue is under the lock: a dial in progress holds it
    // back, and the queue keeps the order of the hand-overs. The write is waited for outside.
    std::shared_lock lock(mutex_);
    if (!conn) return false;
    conn->Send(std::move(text), written);
  }
  written->done.Wait();
  // Queued behind the message that a close let finish: as if it had come after the close.
  if (written->error.kind == Error::Closed) return false;
  if (!written->error.ok()) {
    logger::Warning("Websocket", "failed to send JSON message %s", written->error.text);
    return false;
  }
  return true;
}

std::pair<std::string, int> Websocket::ReadMessage(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Connection> c;
  {
    std::shared_lock lock(mutex_);
    c = conn;
  }
  if (!c) return {"", ReadNoConnection};
  ReadResult read = c->Read(timeout, [this](const std::string& payload) { return apiHandler(payload); });
  if (read.error.ok()) return {std::move(read.data), ReadOk};

  // A failed read leaves the connection unusable: close it, and forget it unless a newer one
  // took its place meanwhile.
  {
    std::unique_lock lock(mutex_);
    c->Close();
    if (conn == c) conn.reset();
  }
  switch (read.error.kind) {
    case Error::Closed:
      return {"", ReadClosed};
    case Error::Timeout:
      logger::Warning("Websocket", "timeout to read message %s", read.error.text);
      return {"", ReadTimeout};
    default:
      logger::Warning("Websocket", "failed to read message %s", read.error.text);
      return {"", ReadFailed};
  }
}

std::int64_t Websocket::LastPing() {
  std::shared_lock lock(mutex_);
  return lastPing;
}

Error Websocket::apiHandler(const std::string& data) {
  std::shared_ptr<Connection> c;
  {
    std::unique_lock lock(mutex_);
    if (!conn) return net::Failure(kCloseSent);
    lastPing = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    c = conn;
  }
  // The connection places the pong between whole messages itself, so the lock is not held while
  // it waits for its turn (at most its 5 s).
  return c->Pong(data);
}

}  // namespace gw::socket
