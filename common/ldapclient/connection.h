// Between the dial and the connection object: what a dial hands over once the transport is open.
#pragma once

#include "common/ldapclient/handles.h"
#include "common/ldapclient/ldapclient.h"

namespace gw::ldapclient::detail {

// The connection object over an opened and set-up handle and our own duplicate of its socket
// (for polling and shutting down; never reused while we hold it). `shared` starts its reader.
DialResult Open(HandlePtr ld, UniqueFd fd, bool shared);

}  // namespace gw::ldapclient::detail
