// The termination requests Tavro answers (SIGINT, SIGTERM, SIGHUP), for the Linux files
// that wait for them: the set, and a signalfd that reads them once they are blocked.
#pragma once

#include <pthread.h>
#include <sys/signalfd.h>

#include <csignal>

namespace tavro::platform {

inline sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Blocks the termination signals in the calling thread and returns a signalfd (`flags`:
// SFD_CLOEXEC, SFD_NONBLOCK) that reads them; -1 on failure.
inline int termination_signal_fd(int flags) {
  const sigset_t set = termination_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, flags);
}

}  // namespace tavro::platform
