// The TCP options of both outgoing links, the signaling server's and the directory's.
#pragma once

namespace gw::net {

// Keep-alive probes after this long idle and at this interval: a peer that vanished without a
// word is noticed in minutes, not after the system's two hours.
inline constexpr int kKeepAliveSeconds = 15;

// Sets no-delay and keep-alive on the TCP socket `fd`; a failure leaves the system's defaults.
void SetTcpOptions(int fd);

}  // namespace gw::net
