// The main thread's loop: what the main thread runs once start-up is done. The window and
// the tray implement it with their toolkit's loop; without either, the headless form waits
// for the request to end the process (Linux: SIGINT, SIGTERM or SIGHUP; Windows: a console
// close, Ctrl+C or log-off) and runs posted tasks meanwhile.
//
// Thread contract: run is called once, on the thread that created the loop (the main
// thread). post and quit may be called from any thread, before or during run; a task
// posted before run runs once run starts. Tasks run on the loop's thread, one at a time.
#pragma once

#include <functional>
#include <memory>

namespace tavro::platform {

class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Runs until quit is called or the loop's own end (the window closed, a termination
  // request); returns the exit code (0 for a loop that ended on its own).
  virtual int run() = 0;
  // Runs `task` on the loop's thread.
  virtual void post(std::function<void()> task) = 0;
  // Makes run return `exit_code`.
  virtual void quit(int exit_code) = 0;
};

// The headless form. Termination signals must already be blocked in every thread (see
// block_termination_signals in signals.h).
std::unique_ptr<MainLoop> make_headless_loop();

}  // namespace tavro::platform
