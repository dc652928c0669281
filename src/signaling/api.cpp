// Signaling worker, command dispatch and replies.
#include "src/signaling/api.h"

#include <atomic>
#include <memory>
#include <thread>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/sync/random.h"
#include "common/sync/sync.h"
#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/signaling/request.h"

namespace gw::signaling {
namespace {

constexpr std::string_view kModule = "Signaling";
constexpr std::string_view kPath = "/signal/connector";

socket::Websocket _socket;
sync::Channel<bool> _stop;
std::thread _worker;
// Set by Stop before it closes the connection: a worker that raced past the close (it found no
// connection just before the close, or its timer won over the pending stop) must not open and
// read a fresh connection that nobody would close.
std::atomic<bool> _stopping{false};

void warnParse(const std::string& error) { logger::Warning(kModule, "failed to parse json %s", error); }

void processGroups(std::int64_t id, const std::string& /*data*/) {
  auto [out, res] = ldap::GetGroups();
  if (out) {
    SendMessage(id, res, Payload{std::move(out)});
  } else {
    SendMessage(id, res, Payload{});
  }
}

void processGroupUsers(std::int64_t id, const std::string& data) {
  GroupUsersRequest request;
  if (std::string error = readGroupUsersRequest(data, request); !error.empty()) warnParse(error);
  auto [out, res] = ldap::GetGroupUsers(request.DN);
  SendMessage(id, res, Payload{std::move(out)});
}

void processLogin(std::int64_t id, const std::string& data) {
  LoginRequest request;
  if (std::string error = readLoginRequest(data, request); !error.empty()) warnParse(error);
  const std::int64_t res = ldap::Login(request.Login, request.Password);
  SendMessage(id, res, Payload{res});
}

}  // namespace

void SendMessage(std::int64_t id, std::int64_t status, const Payload& msg) {
  std::string key;
  const json::Value reply = replyValue(id, status, msg, key);
  logger::Info(kModule, "send message '%s' #%d [%d]", key, id, status);
  _socket.SendJson(reply);
}

std::int64_t getCommnadID(const std::string& msg) {
  std::int64_t command = 0;
  if (std::string error = readCommandHeader(msg, command); !error.empty()) {
    warnParse(error);
    return 0;
  }
  return command;
}

void Process(const std::string& msg) {
  const auto present = json::ReadGeneric(msg);
  if (!present) return;
  const std::int64_t id = getCommnadID(msg);
  logger::Info(kModule, "get message #%d", id);

  using Handler = void (*)(std::int64_t, const std::string&);
  static constexpr std::pair<std::string_view, Handler> kCommands[] = {
      {"rgroups", processGroups},
      {"rgroupusers", processGroupUsers},
      {"rlogin", processLogin},
  };
  const std::string_view found = commandKey(*present);
  for (const auto& [key, handler] : kCommands) {
    if (key != found) continue;
    // The task owns its copy of the bytes for as long as it runs.
    sync::Go([handler = handler, id, data = std::make_shared<const std::string>(msg)] { handler(id, *data); });
    return;
  }
}

bool Connect() {
  if (_socket.IsConnect()) return true;
  const config::Configuration cfg = config::Get();
  const socket::Header header{{"X-Token", {cfg.Server.Token}}};
  const std::string url = "wss://" + cfg.Server.Host + std::string(kPath);
  if (!_socket.Connect(url, header, cfg.Server.Secure)) {
    logger::Error(kModule, "failed to connect to signaling server %s", config::Get().Server.Host);
    return false;
  }
  if (_stopping) _socket.Close();
  SendMessage(0, 0, Payload{message::Config{config::Get().Version}});
  logger::Info(kModule, "connected to signaling server %s", config::Get().Server.Host);
  return true;
}

void Worker() {
  std::chrono::seconds wait{0};
  for (;;) {
    if (_stop.ReceiveFor(wait)) return;
    if (!_stopping && Connect()) {
      for (;;) {
        auto [msg, err] = _socket.ReadMessage(std::chrono::nanoseconds{0});
        if (err != socket::ReadOk) {
          logger::Error(kModule, "socket error");
          break;
        }
        Process(msg);
      }
    }
    wait = sync::RandomWait();
  }
}

void Init() {
  _stopping = false;
  _worker = std::thread(Worker);
}

void Stop() {
  _stopping = true;
  _socket.Close();
  _stop.Send(true);
  if (_worker.joinable()) _worker.join();
  logger::Info(kModule, "stopped");
}

}  // namespace gw::signaling
