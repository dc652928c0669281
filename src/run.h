// The gateway as the entry point and the service manager see it: `run` brings it up (settings,
// signaling worker, directory worker), waits for one stop request and takes it down in reverse
// order. The one-slot `stop` channel is the only shared datum; it guards itself.
#pragma once

#include <string>

#include "common/sync/sync.h"

namespace gw {

struct program {
  // One pending stop request at most; a further request while one is pending is dropped.
  sync::Channel<bool> stop{1};

  // Service manager's start callback: runs `run` on a task of its own and returns at once.
  std::string Start();
  // Stop callback (service manager, or the foreground signal watcher): logs "got shutdown signal"
  // and offers one stop request without blocking.
  std::string Stop();
  // True after an orderly stop, false when the settings check failed.
  bool run();
};

}  // namespace gw
