// The proxy of the signaling link, chosen from the environment: HTTPS_PROXY / https_proxy for
// "wss", HTTP_PROXY / http_proxy for "ws", NO_PROXY / no_proxy for exceptions. The variables are
// read once, at the first call; guarded by the module's own mutex.
#pragma once

#include <optional>
#include <string>

#include "common/net/error.h"
#include "common/net/url.h"

namespace gw::net {

// The proxy to dial `url` through, or nothing for a direct dial. "localhost" and loopback
// addresses always go direct. A proxy value that cannot be parsed is an error.
struct ProxyChoice {
  std::optional<ProxyUrl> proxy;
  Error error;
};
ProxyChoice ProxyFor(const WsUrl& url);

// True when a NO_PROXY value `noProxy` sends `host` (with `port`) direct.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port);

// Test seam: the next ProxyFor reads the environment again.
void ResetProxyEnvironmentForTest();

}  // namespace gw::net
