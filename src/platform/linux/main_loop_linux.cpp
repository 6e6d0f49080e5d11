// Linux: the headless MainLoop of platform/main_loop.h. poll on a signalfd (SIGINT,
// SIGTERM, SIGHUP, blocked beforehand in every thread) and an eventfd that post and quit
// ring.
// Needs: Linux 2.6.27 (signalfd, eventfd).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "platform/linux/termination_signals.h"
#include "platform/main_loop.h"

namespace tavro::platform {
namespace {

// Thread contract: MainLoop's; the queue and the exit code are guarded by mu_.
class HeadlessLoop final : public MainLoop {
 public:
  HeadlessLoop() {
    signal_fd_ = termination_signal_fd(SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~HeadlessLoop() override {
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  HeadlessLoop(const HeadlessLoop&) = delete;
  HeadlessLoop& operator=(const HeadlessLoop&) = delete;

  int run() override {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      std::optional<int> code;
      {
        MutexLock lock(mu_);
        tasks.swap(tasks_);
        code = exit_code_;
      }
      if (code) return *code;
      for (auto& task : tasks) task();
      if (!tasks.empty()) continue;  // a task may have posted or quit

      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(signal_fd_, &info, sizeof info) == sizeof info) return 0;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &n, sizeof n);
      }
    }
  }

  void post(std::function<void()> task) override {
    {
      MutexLock lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void quit(int exit_code) override {
    {
      MutexLock lock(mu_);
      if (!exit_code_) exit_code_ = exit_code;
    }
    wake();
  }

 private:
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake_fd_, &one, sizeof one);
  }

  int signal_fd_ = -1;
  int wake_fd_ = -1;
  Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::optional<int> exit_code_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<MainLoop> make_headless_loop() { return std::make_unique<HeadlessLoop>(); }

}  // namespace tavro::platform
