// The demo behind scripts/demo: a throwaway slapd with the sample directory, a local TLS signaling
// server and the real gateway executable between them. The server sends "rgroups", "rgroupusers"
// and two "rlogin" commands; each command, its reply and at the end the gateway's log are printed.
// Everything started here is stopped here, on success, on failure and on SIGINT/SIGTERM/SIGHUP.
// "--hold" keeps it all running after the commands until such a signal.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/fixtures/gateway_process.h"
#include "tests/fixtures/slapd.h"
#include "tests/fixtures/ws_server.h"

namespace {

using gw::testing::GatewayProcess;
using gw::testing::Slapd;
using gw::testing::WsServer;
using namespace std::chrono_literals;

// Generous, so that the sanitizer builds pass too; a plain build answers in milliseconds.
constexpr auto kConnectTimeout = 30s;
constexpr auto kReplyTimeout = 30s;
constexpr auto kStopTimeout = 30s;
constexpr auto kWaitSlice = 100ms;

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

// A handler, not a blocked mask: slapd and the gateway are spawned from here and must start with
// the default signal state, which exec gives a caught signal but not a blocked one.
void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

enum class Waited { Done, TimedOut, Interrupted };

// Calls `step` with short slices until it reports done, `timeout` passes or a stop signal came.
Waited waitSliced(const std::function<bool(std::chrono::milliseconds)>& step, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (interrupted) return Waited::Interrupted;
    if (step(kWaitSlice)) return Waited::Done;
    if (std::chrono::steady_clock::now() >= end) return Waited::TimedOut;
  }
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string gatewayConfig(const Slapd& slapd, const WsServer& server) {
  // Certificates are not checked on either side: both servers use one made a moment ago.
  const boost::json::object config{
      {"server", {{"host", "127.0.0.1:" + std::to_string(server.port())}, {"token", server.token()}, {"secure", false}}},
      {"LDAP", {{"url", slapd.Url()}, {"user", Slapd::kServiceDN}, {"password", Slapd::kServicePassword}}},
  };
  return boost::json::serialize(config);
}

// The number under "command" of a reply, or nothing when the text is not such an object.
std::optional<std::int64_t> commandOf(const std::string& text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const boost::json::value* c = v.as_object().if_contains("command");
  if (!c || !c->is_int64()) return std::nullopt;
  return c->as_int64();
}

struct Command {
  const char* what;
  std::string text;
};

std::vector<Command> commands() {
  return {
      {"rgroups: the groups and organisational units below DC=unit,DC=test",
       R"({"command":17,"rgroups":{}})"},
      {"rgroupusers: the active users of a group, nested groups expanded (CN=H is a member of CN=G)",
       R"({"command":18,"rgroupusers":{"dn":"CN=G,OU=Example,DC=unit,DC=test"}})"},
      {"rlogin: alice's right password",
       R"({"command":19,"rlogin":{"login":"alice.archer@unit.test","password":"Alice-Pass-1"}})"},
      {"rlogin: a wrong password",
       R"({"command":20,"rlogin":{"login":"alice.archer@unit.test","password":"not-her-password"}})"},
  };
}

// Sends SIGTERM and waits for the gateway to end; its exit status, or nothing.
std::optional<int> stopGateway(GatewayProcess& gateway) {
  gateway.Signal(SIGTERM);
  return gateway.Wait(kStopTimeout);
}

void showLog(const GatewayProcess& gateway) {
  say("");
  say("==== the gateway's log (log/ beside the executable)");
  std::fputs(gateway.Logs().c_str(), stdout);
  const std::string err = gw::testing::ReadFile(gateway.dir() + "/stdout.1.err");
  if (!err.empty()) {
    say("==== the gateway's standard error");
    std::fputs(err.c_str(), stdout);
  }
  std::fflush(stdout);
}

// Ends the demo early: stops the gateway, shows its log; the fixtures stop the servers.
int fail(GatewayProcess& gateway, const std::string& why) {
  say("demo failed: " + why);
  const std::optional<int> status = stopGateway(gateway);
  say(status ? "gateway exit status " + std::to_string(*status) : std::string("the gateway did not stop; it is killed"));
  showLog(gateway);
  return 1;
}

int interruptedExit() {
  say("interrupted: stopping everything the demo started");
  return 130;
}

int interruptedExit(GatewayProcess& gateway) {
  stopGateway(gateway);
  return interruptedExit();
}

int run(bool hold) {
  say("==== starting a throwaway directory: slapd with the sample groups and users");
  Slapd slapd;
  if (!slapd.Start()) {
    say("demo failed: " + slapd.error());
    return 1;
  }
  say("directory " + slapd.Url() + ", base " + Slapd::kSuffix + ", service account " + Slapd::kServiceDN);
  if (interrupted) return interruptedExit();

  say("==== starting a local TLS signaling server");
  WsServer server;
  say("signaling server " + server.Url());

  say("==== starting the gateway");
  GatewayProcess gateway(gatewayConfig(slapd, server));
  say("executable " + gateway.binary());
  say("config.json beside it: this server, this directory, the service account (secrets not shown)");
  gateway.Start();

  Waited w = waitSliced([&](auto slice) { return server.WaitConnections(1, slice); }, kConnectTimeout);
  if (w == Waited::Interrupted) return interruptedExit(gateway);
  if (w == Waited::TimedOut) return fail(gateway, "the gateway did not connect to the signaling server");
  say("gateway connected to " + server.Url() + " with the right X-Token");

  std::optional<std::string> hello;
  w = waitSliced([&](auto slice) { return (hello = server.PopMessage(slice)).has_value(); }, kReplyTimeout);
  if (w == Waited::Interrupted) return interruptedExit(gateway);
  if (w == Waited::TimedOut) return fail(gateway, "no hello from the gateway");
  say("<- " + *hello + "   (the hello)");

  for (const Command& c : commands()) {
    say("");
    say("# " + std::string(c.what));
    say("-> " + c.text);
    server.SendText(c.text);
    std::optional<std::string> reply;
    w = waitSliced([&](auto slice) { return (reply = server.PopMessage(slice)).has_value(); }, kReplyTimeout);
    if (w == Waited::Interrupted) return interruptedExit(gateway);
    if (w == Waited::TimedOut) return fail(gateway, "no reply to " + c.text);
    say("<- " + *reply);
    if (commandOf(*reply) != commandOf(c.text)) return fail(gateway, "that reply does not answer " + c.text);
  }

  if (hold) {
    say("");
    say("==== holding: the gateway, the signaling server and slapd keep running until Ctrl-C");
    while (!interrupted) std::this_thread::sleep_for(kWaitSlice);
  }

  say("");
  say("==== stopping the gateway with SIGTERM");
  const std::optional<int> status = stopGateway(gateway);
  if (!status) {
    say("demo failed: the gateway did not stop within 30 s; it is killed");
    showLog(gateway);
    return 1;
  }
  say("gateway exit status " + std::to_string(*status));
  showLog(gateway);
  return *status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc == 2 && std::string_view(argv[1]) == "--hold";
  if (argc > 2 || (argc == 2 && !hold)) {
    std::fputs("usage: demo-program [--hold]\n", stderr);
    return 2;
  }
  catchStopSignals();
  int status = 1;
  try {
    status = run(hold);
  } catch (const std::exception& e) {
    say(std::string("demo failed: ") + e.what());
  }
  say("");
  say("==== stopped: the gateway, the signaling server and slapd; their temporary directories removed");
  return status;
}
