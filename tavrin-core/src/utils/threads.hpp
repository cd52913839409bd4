// Threads the core starts for its own work take no asynchronous signal: a
// stop signal reaches the thread that reads input, whose wait it must end.
#pragma once

#include <signal.h>

namespace tavrin_core::utils::detail {

// While it lives, threads started by this one begin with every signal
// blocked except those a fault raises in the thread itself.
class QuietNewThreads {
 public:
  QuietNewThreads() {
    sigset_t quiet;
    sigfillset(&quiet);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
      sigdelset(&quiet, fault);
    }
    ::pthread_sigmask(SIG_BLOCK, &quiet, &previous_);
  }
  ~QuietNewThreads() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  QuietNewThreads(const QuietNewThreads&) = delete;
  QuietNewThreads& operator=(const QuietNewThreads&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace tavrin_core::utils::detail
