// Who reads a shared connection. libldap serialises callers on one handle while any of them waits
// in ldap_result, and ldap_result(LDAP_RES_ANY) would steal other callers' answers, so one thread
// at a time reads: it polls the socket outside libldap, drains the ready messages and hands each
// to the waiter of its message id. A lone request's waiter reads itself, so it costs no hand-over
// between threads; the connection's watcher thread reads while several requests wait, and while
// none does, so a server that closes an idle connection is noticed at once.
//
// These are the rules alone, from the number of waiters and who reads now: the caller holds the
// connection's mutex around every call and carries out the returned wake-up.
#pragma once

namespace gw::ldapclient::detail {

class ReadTurns {
 public:
  enum class Reader { Nobody, Waiter, Watcher, Look };
  enum class Wake {
    Nobody,
    Watcher,      // wake the watcher: it is to read
    LoneWaiter,   // wake the one waiter that sleeps without an answer: it is to read itself
    KickWatcher,  // end the watcher's poll: the waiter left alone is to read itself
  };

  // A request starts waiting for its answers.
  Wake Claim();
  // A request stops waiting: its answer came, it gave up, or the connection ended.
  Wake Release();
  // A waiter without an answer: true when it reads now itself (and steps down after); otherwise
  // it wakes `wake` and sleeps until its answer comes or it is woken.
  bool WaiterReads(Wake& wake);
  // The watcher: true when it reads now. `quietLongEnough`: no request waited for a while (lone
  // requests come in runs, and need not wake it between them).
  bool WatcherReads(bool quietLongEnough);
  // Before a request is sent: true when its sender takes in what the socket holds itself, which
  // it may only while nobody reads and nothing waits.
  bool SenderLooks();
  // The reader stops reading.
  Wake StepDown();

  Reader reader() const { return reader_; }
  int waiters() const { return waiters_; }

 private:
  Wake next() const;

  Reader reader_ = Reader::Nobody;
  int waiters_ = 0;
};

}  // namespace gw::ldapclient::detail
