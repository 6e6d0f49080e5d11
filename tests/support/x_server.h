// Linux test helpers: a private Xvfb server and a small window that records the key events
// it receives. Link with X11.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs a private X server and opens a focused window on it whose key events are stored with their
// arrival times. XvfbServer comes first: its display() is the name KeyWindow connects to, and the
// server must outlive the window. Failure in either constructor shows only through ok(), so check
// it before going on. After construction, KeyWindow's thread reads the events while the test waits
// on and copies the shared list.
extern char** environ;

namespace tavro::testing {

// Xvfb on a display number of its own choosing (-displayfd), killed on destruction.
class XvfbServer {
 public:
  XvfbServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The child inherits the pipe's write end under the same number, so its decimal text is valid
    // as the -displayfd argument.
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                          "640x480x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read() returns 0 if Xvfb exits early; otherwise the loop
    // would run to its deadline.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      // The display number ends with a newline: the bytes "99\n" give the display ":99".
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbServer() {
    // The guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct KeyEventSeen {
  bool press;
  KeySym keysym;  // column 0 of the keycode's mapping when the event was read
  unsigned state;
  // Taken by this process when it reads the event, not the X server's own timestamp.
  std::chrono::steady_clock::time_point when;
};

// A mapped window that takes the input focus and records its key events on a thread of
// its own (the only user of its Display after construction).
class KeyWindow {
 public:
  explicit KeyWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    // Setting the focus to a window that is not yet viewable is a BadMatch error, so wait until it
    // is mapped.
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Returns once the server has processed the focus request, so keys sent after construction
    // find the window focused.
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~KeyWindow() {
    stop_ = true;
    // The thread must end before the Display it uses is closed; when idle it sees stop_ within
    // about 20 ms.
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  std::vector<KeyEventSeen> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
    // Reset under the same lock as the list, so `n` in both waits counts from the last clear().
    count_.store(0, std::memory_order_release);
  }
  // Waits until `n` events have arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return events().size() >= n;
  }
  // Spins (no sleep) until `n` events have arrived; for latency measurements.
  bool spin_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Reads only the atomic, so spinning neither copies the list nor contends with run() for mu_.
    while (count_.load(std::memory_order_acquire) < n)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  }

 private:
  void run() {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      // Xlib may already hold events in its own queue, which poll() on the socket cannot see, so
      // ask XPending first.
      if (XPending(dpy_) == 0) {
        poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress || ev.type == KeyRelease) {
        const auto now = std::chrono::steady_clock::now();
        KeyEventSeen seen{ev.type == KeyPress, XLookupKeysym(&ev.xkey, 0), ev.xkey.state, now};
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(seen);
        // Published after the push, so a spinner that sees `n` finds at least that many in
        // events(), unless clear() intervenes.
        count_.store(events_.size(), std::memory_order_release);
      }
    }
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mu_;
  std::vector<KeyEventSeen> events_;
  std::thread thread_;
};

}  // namespace tavro::testing
