// Windows: the headless MainLoop of platform/main_loop.h. Waits on an event that post,
// quit and the console's close or Ctrl+C (a console control handler) set.
// Needs: kernel32.
#include <windows.h>

#include <deque>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "platform/main_loop.h"

namespace tavro::platform {
namespace {

// Thread contract: MainLoop's; the queue and the exit code are guarded by mu_. The console
// handler runs on a thread of its own and only calls quit.
class HeadlessLoop final : public MainLoop {
 public:
  HeadlessLoop() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~HeadlessLoop() override {
    if (current() == this) current() = nullptr;
    CloseHandle(wake_);
  }
  HeadlessLoop(const HeadlessLoop&) = delete;
  HeadlessLoop& operator=(const HeadlessLoop&) = delete;

  int run() override {
    current() = this;
    SetConsoleCtrlHandler(on_console_event, TRUE);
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
      if (tasks.empty()) WaitForSingleObject(wake_, INFINITE);
    }
  }

  void post(std::function<void()> task) override {
    {
      MutexLock lock(mu_);
      tasks_.push_back(std::move(task));
    }
    SetEvent(wake_);
  }

  void quit(int exit_code) override {
    {
      MutexLock lock(mu_);
      if (!exit_code_) exit_code_ = exit_code;
    }
    SetEvent(wake_);
  }

 private:
  static HeadlessLoop*& current() {
    static HeadlessLoop* loop = nullptr;
    return loop;
  }
  static BOOL WINAPI on_console_event(DWORD) {
    if (HeadlessLoop* loop = current()) loop->quit(0);
    return TRUE;
  }

  HANDLE wake_;
  Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::optional<int> exit_code_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<MainLoop> make_headless_loop() { return std::make_unique<HeadlessLoop>(); }

}  // namespace tavro::platform
