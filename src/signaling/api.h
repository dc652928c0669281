// The signaling link: the worker that keeps the one connection `_socket` to the signaling server
// (dial, hello, read loop, random wait), the dispatcher of the server's commands and the replies.
// Takes no lock of its own; the connection wrapper guards `_socket`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/socket/server.h"
#include "src/message/message.h"
#include "src/signaling/commands.h"
#include "src/signaling/reply.h"

namespace gw::signaling {

// Starts the worker task; its first dial is made at once.
void Init();
// Closes the connection, hands one stop request to the worker and returns once the worker has
// ended; logs "stopped".
void Stop();
// Body of the worker task.
void Worker();
// Dials when no connection is held and sends the hello on the new connection.
bool Connect();

// Dispatches one message read from the server: starts at most one command task and returns
// without waiting for it.
void Process(const std::string& msg);
// Builds, logs and sends one reply.
void SendMessage(std::int64_t id, std::int64_t status, const Payload& msg);

}  // namespace gw::signaling
