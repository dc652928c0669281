// Signaling worker, command dispatch and replies.
#include "src/signaling/api.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "common/sync/random.h"
#include "common/sync/sync.h"
#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/ldap/api.h"

namespace gw::signaling {
namespace {

constexpr std::string_view kModule = "Signaling";
constexpr std::string_view kPath = "/signal/connector";

socket::Websocket _socket;
sync::Channel<bool> _stop;
// The worker Init started, which Stop hands the request to and joins. Never destroyed: a process
// that ends without Stop must not be ended by a joinable thread's destructor.
std::mutex _workerMutex;
std::thread& _worker = *new std::thread();
// Set by Stop before it closes the connection: a worker that raced past the close (it found no
// connection just before the close, or its timer won over the pending stop) must not open and
// read a fresh connection that nobody would close; and a worker waiting for room in the task pool
// drops its command instead of waiting for tasks that a hung directory holds.
std::atomic<bool> _stopping{false};

void processGroups(std::int64_t id) {
  auto [out, res] = ldap::GetGroups();
  if (out) {
    SendMessage(id, res, Payload{std::move(out)});
  } else {
    SendMessage(id, res, Payload{});
  }
}

void processGroupUsers(std::int64_t id, const std::string& data) {
  const GroupUsersRequest request = readGroupUsersRequest(data);
  auto [out, res] = ldap::GetGroupUsers(request.RGroupUsers.DN);
  SendMessage(id, res, Payload{std::move(out)});
}

void processLogin(std::int64_t id, const std::string& data) {
  const LoginRequest request = readLoginRequest(data);
  const std::int64_t res = ldap::Login(request.RLogin.Login, request.RLogin.Password);
  SendMessage(id, res, Payload{res});
}

}  // namespace

void SendMessage(std::int64_t id, std::int64_t status, const Payload& msg) {
  std::string key;
  const json::Value reply = replyValue(id, status, msg, key);
  logger::Info(kModule, "send message '%s' #%d [%d]", key, id, status);
  _socket.SendJson(reply);
}

void Process(const std::string& msg) {
  const auto present = json::ReadGeneric(msg, kCommandKeys);
  if (!present) return;
  const std::int64_t id = getCommnadID(msg);
  logger::Info(kModule, "get message #%d", id);

  using Handler = void (*)(std::int64_t, const std::string&);
  Handler handler = nullptr;
  switch (commandOf(*present)) {
    case Command::Groups:
      // Reads nothing of the message, so keeps none of it.
      sync::Go([id] { processGroups(id); }, 0, &_stopping);
      return;
    case Command::GroupUsers: handler = processGroupUsers; break;
    case Command::Login: handler = processLogin; break;
    case Command::None: return;
  }
  // The task owns its copy of the bytes for as long as it runs; the pool bounds what tasks hold.
  sync::Go([handler, id, data = std::make_shared<const std::string>(msg)] { handler(id, *data); }, msg.size(),
           &_stopping);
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
  std::lock_guard lock(_workerMutex);
  if (_worker.joinable()) return;
  _stopping = false;
  _worker = std::thread(Worker);
}

void Stop() {
  _stopping = true;
  sync::WakeSubmitters();
  _socket.Close();
  {
    std::lock_guard lock(_workerMutex);
    // Without a worker nobody would take the request.
    if (_worker.joinable()) {
      _stop.Send(true);
      _worker.join();
    }
  }
  logger::Info(kModule, "stopped");
}

}  // namespace gw::signaling
