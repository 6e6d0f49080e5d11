/*
 * Runs one firmware flash on a background thread, from claiming the deck to telling the UI how it
 * went. request claims the deck and starts run_flash, which calls run_steps to write the sketch
 * and start the tool, and through it run_tool to follow the output. The payload they return, or an
 * exception, comes back to run_flash, which removes the workspace, releases the deck and emits
 * flash_done, in that order. cancel and stop both use the thread's stop token; cancelled_ tells
 * the two apart.
 */
#include "firmware/flash_job.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>

#include "device/embedded_firmware.h"
#include "device/line_protocol.h"
#include "firmware/flash_progress.h"
#include "platform/flash_tool.h"
#include "platform/thread_name.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

// A failure that ends the job through its "EXCEPTION" path.
struct JobError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sleeps for `d`; false when a stop was requested meanwhile.
bool wait(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is always false, so a spurious wakeup goes back to waiting and only the timeout
  // or a stop request ends the call.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

fs::path new_workspace() {
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw JobError("no temporary directory: " + ec.message());
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tavro-flash-%08x%08x", rd(), rd());
    // False without an error means the name is already taken, so the next attempt draws a new one.
    if (fs::create_directory(base / name, ec)) return base / name;
    if (ec) throw JobError("cannot create " + (base / name).string() + ": " + ec.message());
  }
  throw JobError("cannot create a temporary directory in " + base.string());
}

// "10 minutes", "90 s" or "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " minutes";
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

FlashJob::FlashJob(Deck& deck) : FlashJob(deck, Options()) {}

FlashJob::FlashJob(Deck& deck, Options options)
    : deck_(deck), rt_(deck.runtime()), options_(std::move(options)) {}

FlashJob::~FlashJob() { stop(); }

std::string FlashJob::request() {
  if (rt_.state.get(&StateFields::port).empty()) return kNoDevice;
  // Looked for first: a missing tool is said at once, and the deck stays connected.
  const std::optional<fs::path> tool = find_tool();
  if (!tool) return kNoTool;
  MutexLock lock(mu_);
  // The flag is taken here, before the thread runs, so a second request cannot slip in.
  if (!deck_.begin_flashing()) return kBusy;
  if (thread_.joinable()) thread_.join();  // the previous job, already past its end
  // Reset after the join and before the new thread starts, so a cancel of the previous job cannot
  // end this one.
  cancelled_.store(false);
  thread_ = std::jthread([this, tool = *tool](std::stop_token stop) { run_flash(stop, tool); });
  return {};
}

bool FlashJob::cancel() {
  MutexLock lock(mu_);
  if (!deck_.is_flashing() || !thread_.joinable()) return false;
  // Set before the stop request, so a thread woken by the stop already sees that it was a cancel.
  cancelled_.store(true);
  thread_.request_stop();
  return true;
}

void FlashJob::stop() {
  // The join happens with mu_ held. This works because run_flash and the FlashJob methods it calls
  // do not lock mu_; if one did, stop would deadlock.
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void FlashJob::log(const std::string& line) { rt_.events.emit("flash_log", Json{{"line", line}}); }

Json FlashJob::ended_early(const std::string& why) {
  log("FAILED: " + why);
  return Json{{"success", false}, {"error", "Flash failed"}};
}

std::optional<fs::path> FlashJob::find_tool() const {
  if (options_.find_tool) return options_.find_tool();
  std::error_code ec;
  const platform::FlashToolDirs dirs{rt_.paths.DATA_DIR, rt_.paths.BASE_DIR, fs::current_path(ec)};
  return platform::find_flash_tool(dirs);
}

void FlashJob::run_flash(std::stop_token stop, const fs::path& tool) {
  platform::set_thread_name("flash_job");
  // Filled in by run_steps through a reference, so the directory is known here even when a later
  // step throws.
  fs::path workspace;
  Json done;
  try {
    done = run_steps(stop, tool, workspace);
  } catch (const std::exception& e) {
    log(std::string("EXCEPTION: ") + e.what());
    done = Json{{"success", false}};
  }
  // Cleaned up before the outcome is told, so a UI that asks again at once finds the job
  // over.
  if (!workspace.empty()) {
    // The error_code overload is used so that a file that cannot be removed does not throw past
    // end_flashing.
    std::error_code ec;
    fs::remove_all(workspace, ec);
  }
  deck_.end_flashing();
  rt_.events.emit("flash_done", done);
}

Json FlashJob::run_steps(std::stop_token stop, const fs::path& tool, fs::path& workspace) {
  // True after a full wait, false after a cancel. A stop without a cancel throws instead, so that
  // run_flash reports it as an exception.
  auto waited = [&](std::chrono::milliseconds d) {
    if (wait(stop, d)) return true;
    if (cancelled_.load()) return false;
    throw JobError("stopped");
  };
  constexpr const char* kCancelledEarly = "Cancelled before the tool started.";
  log("Initialization: Preparing binary for ESP32...");
  if (!waited(options_.prepare_wait)) return ended_early(kCancelledEarly);
  log("System: Preparing flash environment...");
  log("System: Releasing COM port (waiting 2s)...");
  if (!waited(options_.release_wait)) return ended_early(kCancelledEarly);

  workspace = new_workspace();
  // Arduino tools expect the sketch folder and its main .ino file to share one name.
  const fs::path sketch_dir = workspace / "Firmware";
  std::error_code ec;
  if (!fs::create_directory(sketch_dir, ec))
    throw JobError("cannot create " + sketch_dir.string() + ": " + ec.message());
  const fs::path sketch = sketch_dir / "Firmware.ino";
  {
    std::ofstream out(sketch, std::ios::binary);
    out.write(EMBEDDED_FIRMWARE.data(), static_cast<std::streamsize>(EMBEDDED_FIRMWARE.size()));
    // Closed before the check, since buffered bytes may only be written, and fail, at this point.
    out.close();
    if (!out) throw JobError("cannot write " + sketch.string());
  }
  log("System: Firmware workspace prepared.");
  log("System: Locating toolkit...");

  log("Debug: Toolkit found at " + tool.string());

  // Read again because the port may have gone since request looked; with the default waits that
  // was about 3 s ago.
  const std::string port = rt_.state.get(&StateFields::port);
  if (port.empty()) {
    log("ERROR: No active COM port detected. Connect device first.");
    return Json{{"success", false}, {"error", "No port"}};
  }
  log("Action: Compiling and uploading via " + port + "...");

  platform::FlashToolEnvironment env = platform::flash_tool_environment(
      platform::current_environment(), platform::user_home_directory());
  log("System: Starting native shell flash (Root: " + env.root + ")");

  platform::ChildOptions options;
  options.args = {"compile", "--fqbn",   "esp32:esp32:esp32da", "--port",
                  port,      "--upload", sketch.string()};
  options.environment = std::move(env.environment);
  options.merge_stderr = true;
  options.own_group = true;
  std::string error;
  std::unique_ptr<platform::ChildProcess> child =
      platform::ChildProcess::start_with(tool, options, &error);
  if (!child) throw JobError(error);
  return run_tool(stop, *child);
}

Json FlashJob::run_tool(std::stop_token stop, platform::ChildProcess& child) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kTick{200};
  const Clock::time_point deadline = Clock::now() + options_.time_limit;
  // Why the tool is to be ended before its own end, or empty. A stop (Tavro ends) leaves
  // through the exception path; the child's destructor ends its group.
  auto interrupted = [&]() -> std::string {
    // Tested before the stop token, because a cancel sets both and would otherwise be taken for a
    // stop and throw.
    if (cancelled_.load()) return "Cancelled; the tool was stopped.";
    if (stop.stop_requested()) throw JobError("stopped");
    if (Clock::now() >= deadline)
      return "Tool did not end within " + duration_text(options_.time_limit) + "; it was stopped.";
    return {};
  };

  std::string why;
  std::optional<Clock::time_point> exited_at;
  while (!child.output_ended()) {
    if (!(why = interrupted()).empty()) break;
    // Something the tool started may hold the output open after the tool itself ended.
    if (!exited_at && !child.running()) exited_at = Clock::now();
    // With the default of 2 s, an exit noticed 60 s into the run ends the reading at about 62 s,
    // even if the output is still open.
    if (exited_at && Clock::now() - *exited_at >= options_.output_after_exit) break;
    std::optional<std::string> raw = child.read_line(kTick);
    // No line came, so go round again: a cancel, the time limit or an exit is noticed while the
    // tool is silent.
    if (!raw) continue;
    const std::string line = decode_device_line(*raw);
    if (line.empty()) continue;
    if (std::optional<int> percent = flash_progress_percent(line))
      rt_.events.emit("flash_progress", Json{{"percent", *percent}});
    log(line);
  }
  // The loop below ends with either an exit code or a reason, so the code may be read once "why"
  // is known to be empty.
  std::optional<int> code;
  while (why.empty() && !(code = child.wait_exit(kTick))) why = interrupted();
  // The tool's group, with whatever the tool left running, ends before the port is handed
  // back.
  child.terminate();
  rt_.events.emit("flash_warning", Json{{"show", false}});

  if (!why.empty()) return ended_early(why);
  if (*code == 0) {
    log("SUCCESS: Flash completed successfully!");
    return Json{{"success", true}};
  }
  log("FAILED: Tool exited with code " + std::to_string(*code));
  return Json{{"success", false}, {"error", "Flash failed"}};
}

}  // namespace tavro
