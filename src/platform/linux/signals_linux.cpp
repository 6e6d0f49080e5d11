// POSIX: sigwait on SIGINT, SIGTERM and SIGHUP (blocked in the calling thread). A process
// forked from Tavro's (by a library: libdbus's and GLib's spawns, the D-Bus autolaunch that
// SDL's start runs) gets the blocked mask back to empty and SIGPIPE and any other ignored
// signal back to default before it execs, so that it can be ended like any program.
#include <pthread.h>

#include <csignal>
#include <mutex>

#include "platform/linux/termination_signals.h"
#include "platform/signals.h"

namespace tavro::platform {
namespace {

// Runs in the child of every fork() of this process; async-signal-safe calls only.
void start_child_clean() {
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler != SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void block_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, start_child_clean); });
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
