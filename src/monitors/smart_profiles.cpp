/*
 * Polls the foreground process and switches the deck's page when that process changes. Each pass
 * works from one copy of the state, returns early while the feature is off or a manual switch is
 * recent, and otherwise compares the process with the one handled last. The thread sleeps for
 * whatever pause the pass returns, and a stop request cuts that sleep short.
 */
#include "monitors/smart_profiles.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/log.h"
#include "pages/navigation.h"
#include "platform/thread_name.h"
#include "platform/unicode.h"

namespace tavro {
namespace {

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SmartProfiles::SmartProfiles(Deck& deck, Options options)
    : deck_(deck), rt_(deck.runtime()), options_(std::move(options)) {
  if (!options_.now_seconds) options_.now_seconds = system_seconds;
}

SmartProfiles::~SmartProfiles() { stop(); }

std::optional<std::string> SmartProfiles::get_active_window_process() {
  if (!options_.active_window) return std::nullopt;
  const platform::ActiveProcess p = options_.active_window();
  switch (p.kind) {
    case platform::ActiveProcess::Kind::kFound:
      // A successful query re-arms the message, so losing the display again is logged once more.
      told_no_display_ = false;
      return p.name;
    case platform::ActiveProcess::Kind::kNone:
      told_no_display_ = false;
      return std::nullopt;
    case platform::ActiveProcess::Kind::kNoDisplay:
      if (!told_no_display_) {
        log_line("[SMART] No foreground window can be read (" + p.error +
                 "); smart profiles stay idle.");
        told_no_display_ = true;
      }
      return std::nullopt;
    case platform::ActiveProcess::Kind::kFailed:
      log_line("[DEBUG] Window Process Error: " + p.error);
      return std::nullopt;
  }
  return std::nullopt;
}

std::chrono::milliseconds SmartProfiles::run_pass() {
  try {
    const StateFields f = rt_.state.fields();
    if (!f.auto_switch_enabled) return kDisabledPause;
    // last_proc_ stays untouched during the hold, so an application change made meanwhile is acted
    // on afterwards. With a manual switch at 100.0, a pass at 104.5 waits and one at 105.0 goes
    // on.
    if (options_.now_seconds() - f.last_manual_switch < kManualHoldSeconds) return kHeldOffPause;
    const std::optional<std::string> proc = get_active_window_process();
    // Names are compared without regard to case. The initial "---" makes the first process found
    // count as a change.
    if (proc && platform::to_lower(*proc) != platform::to_lower(last_proc_)) {
      const std::string wanted = platform::to_lower(*proc);
      std::optional<std::string> target;
      if (f.auto_profiles.is_object()) {
        for (const auto& [key, page] : f.auto_profiles.items()) {
          if (platform::to_lower(key) == wanted) {
            target = json_text(page);
            break;
          }
        }
      }
      // Read anew, because the page may have changed since the copy was taken, while the window
      // was being queried.
      const std::string current = rt_.state.get(&StateFields::current_page);
      // A mapping to a page that does not exist is treated like no mapping and leads to "main".
      if (target && !target->empty() && rt_.state.has_page(*target)) {
        if (*target != current) {
          log_line("[SMART] Auto-switching to page '" + *target + "' for process '" + *proc + "'");
          switch_to_page(deck_, *target, false, false);
          rt_.events.emit("notification",
                          Json{{"title", "Auto-Switch"},
                               {"message", "Switched to '" + *target + "' for " + *proc},
                               {"type", "info"}});
        }
      } else if (current != "main") {
        log_line("[SMART] No mapping for '" + *proc + "', returning to MAIN");
        switch_to_page(deck_, "main", false, false);
      }
      // Recorded even when no switch was needed, so a page the user picks later stays while the
      // same application is in front. An exception above skips this, and the next pass tries
      // again.
      last_proc_ = *proc;
    }
  } catch (const std::exception& e) {
    log_line(std::string("[DEBUG] smart_profiles_loop error: ") + e.what());
  }
  return kWatchPause;
}

void SmartProfiles::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    platform::set_thread_name("smart_profiles");
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      const std::chrono::milliseconds pause = run_pass();
      std::unique_lock<std::mutex> lock(mu);
      // The predicate never holds: the wait ends on the timeout or on the stop request. The mutex
      // guards no data; the wait merely needs one.
      cv.wait_for(lock, stop, pause, [] { return false; });
    }
  });
}

void SmartProfiles::stop() {
  if (!thread_.joinable()) return;
  // A pass already under way finishes before the join returns.
  thread_.request_stop();
  thread_.join();
}

}  // namespace tavro
