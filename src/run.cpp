/*
 * Brings the gateway up and takes it down again. run checks the settings, then starts the
 * signaling worker and the directory worker. It blocks on the stop channel, and OnExit guards stop
 * the workers when run leaves its scope.
 */
#include "src/run.h"

#include "common/logger/logger.h"
#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/ldap/api.h"
#include "src/signaling/api.h"

namespace gw {
namespace {

constexpr std::string_view kModule = "Start";

// Runs a stop on every way out of the scope that registered it.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

bool program::run() {
  if (!config::Init()) {
    logger::Error(kModule, "config error");
    return false;
  }
  signaling::Init();
  // Declared before stopLdap, so it is destroyed after it: on the way out the directory stops
  // first, then signaling.
  OnExit stopSignaling([] { signaling::Stop(); });
  ldap::Init();
  OnExit stopLdap([] { ldap::Stop(); });
  logger::Info(kModule, "server started");
  stop.Receive();
  logger::Info(kModule, "server stopping");
  return true;
}

std::string program::Start() {
  // Empty text means the task started; run's own result, including a settings failure, is not
  // reported to the caller.
  if (!sync::StartDetached([this] { run(); })) return "cannot start the gateway";
  return {};
}

std::string program::Stop() {
  logger::Info(kModule, "got shutdown signal");
  stop.TryOffer(true);
  return {};
}

}  // namespace gw
