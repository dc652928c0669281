// A failure of the signaling link as a value, the one shape the dialer (common/net) and the
// connection (common/socket) report: its class, for the callers that act on it, and its text.
// Values travel beside it in a result struct. No state.
#pragma once

#include <string>
#include <utility>

namespace gw::net {

struct Error {
  enum Kind {
    None,     // no failure
    Failed,   // any failure not named below
    Timeout,  // a bound of this process ran out
    Closed,   // this process closed the connection first: nothing to report (the text may be empty)
  };
  Kind kind = None;
  std::string text;
  bool ok() const { return kind == None; }
};

inline Error Failure(std::string text) { return {Error::Failed, std::move(text)}; }

}  // namespace gw::net
