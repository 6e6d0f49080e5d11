// The firmware flash job: writes the carried firmware out as a sketch, has arduino-cli
// compile and upload it through the deck's port, and reports every step and output line to
// the UI (flash_log, flash_progress, flash_warning, flash_done). While it runs,
// rt.is_flashing is set and the device link stands down.
//
// Thread contract: request and running may be called from any thread (request threads).
// The object owns one thread at a time, "flash_job", which runs run_flash; stop (also run
// by the destructor) ends a running tool and joins it. One job at a time: rt.is_flashing is
// taken by request and given back by the job when it ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/runtime.h"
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
  };

  explicit FlashJob(Runtime& rt);
  FlashJob(Runtime& rt, Options options);
  ~FlashJob();
  FlashJob(const FlashJob&) = delete;
  FlashJob& operator=(const FlashJob&) = delete;

  // Starts a job on its own thread. Returns "" or why none was started: no port known, or
  // a job already running.
  std::string request();
  bool running() const { return rt_.is_flashing.load(); }
  void stop();

  static constexpr const char* kNoDevice = "No device connected to flash!";
  static constexpr const char* kBusy = "A firmware flash is already running.";

 private:
  void run_flash(std::stop_token stop);
  // From the first message to the tool's outcome; returns the flash_done payload. Throws on
  // an unexpected failure.
  Json run_steps(std::stop_token stop, std::filesystem::path& workspace);
  void log(const std::string& line);

  Runtime& rt_;
  Options options_;
  std::mutex mu_;        // request vs. stop
  std::jthread thread_;  // guarded by mu_
};

}  // namespace tavro
