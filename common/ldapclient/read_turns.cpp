#include "common/ldapclient/read_turns.h"

namespace gw::ldapclient::detail {

// Nobody reads: several waiters are the watcher's to serve, a lone one serves itself.
ReadTurns::Wake ReadTurns::next() const {
  if (waiters_ >= 2) return Wake::Watcher;
  if (waiters_ == 1) return Wake::LoneWaiter;
  return Wake::Nobody;
}

ReadTurns::Wake ReadTurns::Claim() {
  ++waiters_;
  return waiters_ == 2 && reader_ == Reader::Nobody ? Wake::Watcher : Wake::Nobody;
}

ReadTurns::Wake ReadTurns::Release() {
  --waiters_;
  if (reader_ == Reader::Nobody) return next();
  // The watcher would serve the one left, but that waiter reads sooner itself.
  if (reader_ == Reader::Watcher && waiters_ == 1) return Wake::KickWatcher;
  return Wake::Nobody;
}

bool ReadTurns::WaiterReads(Wake& wake) {
  wake = Wake::Nobody;
  if (reader_ == Reader::Nobody && waiters_ == 1) {
    reader_ = Reader::Waiter;
    return true;
  }
  if (reader_ == Reader::Nobody) {
    wake = Wake::Watcher;
  } else if (reader_ == Reader::Watcher && waiters_ == 1) {
    wake = Wake::KickWatcher;
  }
  return false;
}

bool ReadTurns::WatcherReads(bool quietLongEnough) {
  if (reader_ != Reader::Nobody) return false;
  if (waiters_ >= 2 || (waiters_ == 0 && quietLongEnough)) {
    reader_ = Reader::Watcher;
    return true;
  }
  return false;
}

bool ReadTurns::SenderLooks() {
  if (reader_ != Reader::Nobody || waiters_ > 0) return false;
  reader_ = Reader::Look;
  return true;
}

ReadTurns::Wake ReadTurns::StepDown() {
  reader_ = Reader::Nobody;
  return next();
}

}  // namespace gw::ldapclient::detail
