// Entry point: the start banner, then one of the service actions, the run under the service
// manager ("-run"), or the foreground run until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "common/service/service.h"
#include "common/sync/tasks.h"
#include "src/config/config.h"
#include "src/run.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int exitStatusOk = 0;
constexpr int exitStatusError = 255;

// Ends the process without running static destructors: command tasks may still be running, and
// shared state must not be torn down under them. Every log line was already handed to the system.
// The foreground run checks for leaks first in sanitizer builds, once its tasks have ended.
[[noreturn]] void finish(int status, bool leakCheck = false) {
#if defined(__SANITIZE_ADDRESS__)
  if (leakCheck) __lsan_do_leak_check();
#else
  (void)leakCheck;
#endif
  std::fflush(nullptr);
  _exit(status);
}

// SIGINT and SIGTERM are taken by sigwait on one task; they are blocked before any thread exists,
// so every thread inherits the mask and no thread is ended by them.
void signalWatcher(gw::program* prg) {
  const sigset_t set = gw::os::StopSignals();
  int sig = 0;
  sigwait(&set, &sig);
  prg->Stop();
}

struct Action {
  const char* flag;
  const char* module;
  const char* done;
  std::string (*call)(const gw::service::Service&);
};

// glibc gives up to eight allocator arenas per core to threads that allocate; each keeps some
// hundred KiB resident after its threads end, so a burst of command tasks would leave megabytes
// behind for good. One arena per core is enough for as many tasks as there are cores to run them.
//
// Fixed thresholds keep glibc from raising them after each large block freed (a list reply, a big
// message): raised, blocks up to 32 MiB come from the arenas and up to 64 MiB of freed space stays
// at the top of each arena, which even malloc_trim does not give back outside the main arena. So
// large blocks are mapped and unmapped, and an arena's top beyond 128 KiB goes back at each free.
void limitAllocatorArenas() {
  const unsigned cores = std::thread::hardware_concurrency();
  mallopt(M_ARENA_MAX, static_cast<int>(cores < 2 ? 2 : cores));
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

}  // namespace

int main(int argc, char** argv) {
  gw::os::OpenStandardDescriptors();
  limitAllocatorArenas();
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  const gw::config::Configuration builtIn = gw::config::Get();
  const gw::service::Config svcConfig{builtIn.Brand, builtIn.Brand, "Gateway for LDAP integration", {"-run"}};
  static gw::program prg;  // outlives every task that may still call it
  gw::logger::Init(builtIn.Brand, builtIn.Version);

  if (!args.empty()) {
    std::string err;
    const gw::service::Service s = gw::service::New(
        svcConfig, gw::service::Program{[] { return prg.Start(); }, [] { return prg.Stop(); }}, err);
    if (!err.empty()) {
      gw::logger::Error("New", "error %s", err);
      finish(exitStatusError);
    }

    static const Action kActions[] = {
        {"-install", "Install", "service installed '%s'", gw::service::Install},
        {"-uninstall", "Uninstall", "service uninstalled '%s'", gw::service::Uninstall},
        {"-start", "Start", "service started '%s'", gw::service::Start},
        {"-stop", "Stop", "service stopped '%s'", gw::service::Stop},
    };
    for (const Action& a : kActions) {
      if (args[0] != a.flag) continue;
      if (std::string e = a.call(s); !e.empty()) {
        gw::logger::Error(a.module, "error %s", e);
        finish(exitStatusError);
      }
      gw::logger::Info(a.module, a.done, builtIn.Brand);
      finish(exitStatusOk);
    }
    if (args[0] == "-run") {
      const sigset_t set = gw::os::StopSignals();
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      if (std::string e = gw::service::Run(s); !e.empty()) {
        gw::logger::Error("Run", "error %s", e);
        finish(exitStatusError);
      }
      finish(exitStatusOk);
    }
  }

  // Foreground run.
  const sigset_t set = gw::os::StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!gw::sync::StartDetached([] { signalWatcher(&prg); })) finish(exitStatusError);  // could not be stopped
  if (!prg.run()) {
    gw::logger::Error("Run", "error");
    finish(exitStatusError);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The leak check needs the command tasks ended; the product waits for none of them.
  const bool idle = gw::sync::WaitIdle(std::chrono::seconds(2));
  finish(exitStatusOk, idle);
#else
  finish(exitStatusOk);
#endif
}
