// POSIX: sigwait on SIGINT, SIGTERM and SIGHUP (blocked in the calling thread). A process
// forked from Tavro's by a library gets the blocked mask back to empty and SIGPIPE and any
// other ignored signal back to default before it execs, so that it can be ended like any
// program. That does not reach a library that puts the caller's mask back in the child
// itself, as libdbus does for the session bus it starts when there is none (SDL's start
// asks for one): so without a session bus, no library in this process may start one.
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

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

// With no session bus to find (no address given, none in the runtime folder), libdbus and
// GLib would start one (dbus-launch on the X display) from this process, with its blocked
// mask and for good. An address that names no transport makes them give up instead; the
// programs Tavro starts inherit it, so the window host starts no bus either.
void keep_libraries_from_starting_a_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace

void block_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, start_child_clean); });
  keep_libraries_from_starting_a_session_bus();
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
