#pragma once
// Signals held back from one thread for a while.

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace kelto {

// Blocks `signals` on the calling thread while this lives; one that arrived meanwhile is delivered
// when the previous mask comes back. A thread started meanwhile keeps them blocked for good.
class BlockedSignals {
public:
  explicit BlockedSignals(std::initializer_list<int> signals) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : signals) {
      sigaddset(&blocked, number);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
  sigset_t previous_{};
};

} // namespace kelto
