// The firmware flash job: writes the carried firmware out as a sketch, has arduino-cli
// compile and upload it through the deck's port, and reports every step and output line to
// the UI (flash_log, flash_progress, flash_warning, flash_done). While it runs,
// the deck is marked as flashing (device/deck.h) and the device link stands down.
//
// The tool runs in a process group of its own (platform/process.h), so its uploader and
// compiler end with it. It has a time limit, and the UI can cancel a job; either way the
// tool is ended, the job ends as a failure ("Flash failed") and the link comes back.
//
// Thread contract: request, cancel and running may be called from any thread (request
// threads). The object owns one thread at a time, "flash_job", which runs run_flash; stop
// (also run by the destructor) ends a running tool and joins it. One job at a time:
// the deck's flashing mark is taken by request and given back by the job when it ends,
// however it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "core/runtime.h"
#include "device/deck.h"
#include "platform/process.h"

namespace tavro {

class FlashJob {
 public:
  struct Options {
    // The waits before the tool starts: after the first message, and for the port's
    // release.
    std::chrono::milliseconds prepare_wait{1000};
    std::chrono::milliseconds release_wait{2000};
    // Where the tool is; empty means the system's search (platform/flash_tool.h).
    std::function<std::optional<std::filesystem::path>()> find_tool;
    // How long the tool may run before it is ended. Compiling the core the first time
    // takes minutes; a tool that hangs on a port must not keep the link down for good.
    std::chrono::milliseconds time_limit{std::chrono::minutes(10)};
    // How long output may still come once the tool itself has exited: what it started
    // and left running (holding the output open) is ended after that.
    std::chrono::milliseconds output_after_exit{std::chrono::seconds(2)};
  };

  // `deck` must outlive the job.
  explicit FlashJob(Deck& deck);
  FlashJob(Deck& deck, Options options);
  ~FlashJob();
  FlashJob(const FlashJob&) = delete;
  FlashJob& operator=(const FlashJob&) = delete;

  // Starts a job on its own thread. Returns "" or why none was started: no port known, no
  // tool found (looked for before the deck is let go), or a job already running.
  std::string request();
  bool running() const { return deck_.is_flashing(); }
  // Ends the running job (its tool too) without waiting for it; false when none runs.
  bool cancel();
  void stop();

  static constexpr const char* kNoDevice = "No device connected to flash!";
  static constexpr const char* kBusy = "A firmware flash is already running.";
  static constexpr const char* kNotRunning = "No firmware flash is running.";
  static constexpr const char* kNoTool =
      "arduino-cli was not found on this computer; the deck was left as it is.";

 private:
  void run_flash(std::stop_token stop, const std::filesystem::path& tool);
  // From the first message to the tool's outcome; returns the flash_done payload. Throws on
  // an unexpected failure.
  Json run_steps(std::stop_token stop, const std::filesystem::path& tool,
                 std::filesystem::path& workspace);
  std::optional<std::filesystem::path> find_tool() const;
  // The tool's run, from its start to its outcome (its flash_done payload).
  Json run_tool(std::stop_token stop, platform::ChildProcess& child);
  // The outcome of a job ended on purpose before its tool ended.
  Json ended_early(const std::string& why);
  void log(const std::string& line);

  Deck& deck_;
  Runtime& rt_;
  Options options_;
  Mutex mu_;  // request vs. cancel vs. stop
  std::jthread thread_ GUARDED_BY(mu_);
  std::atomic<bool> cancelled_{false};  // the running job was cancelled (not stopped)
};

}  // namespace tavro
