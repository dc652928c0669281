// The rules of who reads a shared connection, step by step, without a server.
#include "common/ldapclient/read_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::ldapclient::detail {
namespace {

using Reader = ReadTurns::Reader;
using Wake = ReadTurns::Wake;

// The seven calls a test can make on ReadTurns; the WatcherReads variants differ only in the flag
// they pass.
enum class Event { Claim, Release, WaiterReads, WatcherReads, WatcherReadsQuiet, SenderLooks, StepDown };

// One event and what the rules answer: whether the caller reads now (for the *Reads and Looks
// events), whom it wakes, and who reads afterwards.
struct Step {
  Event event;
  bool reads;
  Wake wake;
  Reader after;
};

// The name is printed with the step index on every failed expectation, so a failure points to its
// event.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Wake is compared through its name so that a failed expectation prints a readable value.
std::string toString(Wake w) {
  switch (w) {
    case Wake::Nobody: return "Nobody";
    case Wake::Watcher: return "Watcher";
    case Wake::LoneWaiter: return "LoneWaiter";
    case Wake::KickWatcher: return "KickWatcher";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

// Each case drives one ReadTurns through its steps and checks three answers after every event. In
// the second case, the second Claim wakes the Watcher. A WaiterReads then declines and reports the
// same wake, and the watcher's read takes over. A later WaiterReads still declines, but now it
// wakes nobody.
TEST(ReadTurns, WhoReadsNext) {
  // In the sixth case, a sender's look blocks every claim, and Claim wakes nobody while reader()
  // stays Look. What StepDown wakes depends on the claims still held: after one claim it wakes the
  // LoneWaiter, after two it wakes the Watcher.
  const Case cases[] = {
      {"a lone request reads its own answer",
       {{Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::WaiterReads, true, Wake::Nobody, Reader::Waiter},
        {Event::StepDown, false, Wake::LoneWaiter, Reader::Nobody},
        {Event::Release, false, Wake::Nobody, Reader::Nobody}}},
      {"a second request hands the reading to the watcher",
       {{Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::Claim, false, Wake::Watcher, Reader::Nobody},
        {Event::WaiterReads, false, Wake::Watcher, Reader::Nobody},
        {Event::WatcherReads, true, Wake::Nobody, Reader::Watcher},
        {Event::WaiterReads, false, Wake::Nobody, Reader::Watcher}}},
      {"the waiter left alone takes over from the watcher at once",
       {{Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::Claim, false, Wake::Watcher, Reader::Nobody},
        {Event::WatcherReads, true, Wake::Nobody, Reader::Watcher},
        {Event::Release, false, Wake::KickWatcher, Reader::Watcher},
        {Event::StepDown, false, Wake::LoneWaiter, Reader::Nobody},
        {Event::WaiterReads, true, Wake::Nobody, Reader::Waiter}}},
      {"a request that finds the watcher on an idle connection kicks it",
       {{Event::WatcherReads, false, Wake::Nobody, Reader::Nobody},
        {Event::WatcherReadsQuiet, true, Wake::Nobody, Reader::Watcher},
        {Event::SenderLooks, false, Wake::Nobody, Reader::Watcher},
        {Event::Claim, false, Wake::Nobody, Reader::Watcher},
        {Event::WaiterReads, false, Wake::KickWatcher, Reader::Watcher},
        {Event::StepDown, false, Wake::LoneWaiter, Reader::Nobody},
        {Event::WaiterReads, true, Wake::Nobody, Reader::Waiter}}},
      {"while a waiter reads its own answer, a second one waits for the watcher's turn",
       {{Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::WaiterReads, true, Wake::Nobody, Reader::Waiter},
        {Event::Claim, false, Wake::Nobody, Reader::Waiter},
        {Event::WaiterReads, false, Wake::Nobody, Reader::Waiter},
        {Event::WatcherReads, false, Wake::Nobody, Reader::Waiter},
        {Event::StepDown, false, Wake::Watcher, Reader::Nobody},
        {Event::WatcherReads, true, Wake::Nobody, Reader::Watcher},
        {Event::Release, false, Wake::KickWatcher, Reader::Watcher}}},
      {"a sender looks only while nobody reads and nothing waits",
       {{Event::SenderLooks, true, Wake::Nobody, Reader::Look},
        {Event::Claim, false, Wake::Nobody, Reader::Look},
        {Event::WaiterReads, false, Wake::Nobody, Reader::Look},
        {Event::StepDown, false, Wake::LoneWaiter, Reader::Nobody},
        {Event::SenderLooks, false, Wake::Nobody, Reader::Nobody},
        {Event::Release, false, Wake::Nobody, Reader::Nobody},
        {Event::SenderLooks, true, Wake::Nobody, Reader::Look},
        {Event::Claim, false, Wake::Nobody, Reader::Look},
        {Event::Claim, false, Wake::Nobody, Reader::Look},
        {Event::StepDown, false, Wake::Watcher, Reader::Nobody}}},
      {"the watcher leaves a quiet connection alone while lone requests come in runs",
       {{Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::Release, false, Wake::Nobody, Reader::Nobody},
        {Event::WatcherReads, false, Wake::Nobody, Reader::Nobody},
        {Event::Claim, false, Wake::Nobody, Reader::Nobody},
        {Event::WatcherReadsQuiet, false, Wake::Nobody, Reader::Nobody},
        {Event::WaiterReads, true, Wake::Nobody, Reader::Waiter}}},
  };
  for (const Case& c : cases) {
    // Each case starts from a new ReadTurns, so no case inherits another's reader or claims.
    ReadTurns turns;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Both answers are reset at each step. A step whose call does not report one then compares
      // as false or Nobody.
      bool reads = false;
      Wake wake = Wake::Nobody;
      switch (s.event) {
        case Event::Claim: wake = turns.Claim(); break;
        case Event::Release: wake = turns.Release(); break;
        // WaiterReads reports whom it wakes through its argument; the expectations (Watcher,
        // KickWatcher) show that it writes there.
        case Event::WaiterReads: reads = turns.WaiterReads(wake); break;
        // With nothing claimed (fourth case), WatcherReads(false) declines and WatcherReads(true)
        // takes the reading. After one Claim (last case), WatcherReads(true) also declines.
        case Event::WatcherReads: reads = turns.WatcherReads(false); break;
        case Event::WatcherReadsQuiet: reads = turns.WatcherReads(true); break;
        case Event::SenderLooks: reads = turns.SenderLooks(); break;
        case Event::StepDown: wake = turns.StepDown(); break;
      }
      EXPECT_EQ(reads, s.reads) << c.name << ", step " << i;
      EXPECT_EQ(toString(wake), toString(s.wake)) << c.name << ", step " << i;
      // Reader is compared as an int so that a mismatch prints as a number.
      EXPECT_EQ(static_cast<int>(turns.reader()), static_cast<int>(s.after)) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace gw::ldapclient::detail
