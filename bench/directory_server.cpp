// Not a measure: starts the test directory (the slapd fixture with its AD-like data) for a demo
// or a manual run, prints where it listens and how to bind, and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/slapd.h"

int main(int argc, char** argv) {
  gw::testing::SlapdOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--access-log") options.accessLog = true;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  gw::testing::Slapd slapd(options);
  if (!slapd.Start()) {
    std::fprintf(stderr, "slapd: %s\n", slapd.error().c_str());
    return 1;
  }
  std::printf("url=%s\ntls-url=%s\nuser=%s\npassword=%s\nbase=%s\ndir=%s\n", slapd.Url().c_str(),
              slapd.TlsUrl().c_str(), gw::testing::Slapd::kServiceDN, gw::testing::Slapd::kServicePassword,
              gw::testing::Slapd::kSuffix, slapd.Dir().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  slapd.Stop();
  return 0;
}
