// POSIX: sigwait on SIGINT, SIGTERM and SIGHUP (blocked in the calling thread).
#include <csignal>

#include "platform/linux/termination_signals.h"
#include "platform/signals.h"

namespace tavro::platform {

void block_termination_signals() {
  const sigset_t set = termination_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_termination() {
  const sigset_t set = termination_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace tavro::platform
