// The virtual deck that `--virtual-deck` runs: the simulator executable started as a child
// process with a seeded calibration and its flash store in DATA_DIR/virtual_deck. The
// device link finds it by discovery like a real deck (it registers itself); its screen and
// touch panel are reached through its loopback HTTP control port.
//
// Thread contract: start and stop on the main thread; the screen and touch calls from any
// thread (request threads). The object owns one thread, "deck_sim_out", which drains the
// child's standard output while it runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace tavro {

namespace platform {
class ChildProcess;
}

class VirtualDeck {
 public:
  VirtualDeck();
  ~VirtualDeck();
  VirtualDeck(const VirtualDeck&) = delete;
  VirtualDeck& operator=(const VirtualDeck&) = delete;

  // The simulator beside the running executable, in its sim/ folder (a build tree) or with
  // the installed helpers in ../lib/tavro.
  static std::filesystem::path default_simulator_path();

  struct StartOptions {
    std::filesystem::path simulator;
    std::filesystem::path flash_dir;
    std::filesystem::path registry_dir;
    bool unpaced = false;
    unsigned long long capacity = 0;  // bytes of the flash store; 0: no limit
    // 1: the simulator runs the firmware as version 1 shipped (tests of old decks); 0: the
    // current firmware.
    int firmware_version = 0;
  };
  // Starts the simulator and waits for its announcement line. Returns "" or the error.
  std::string start(const StartOptions& options);
  // Ends the simulator (it removes its registration). Idempotent.
  void stop();

  bool running() const;
  std::string port() const;  // the deck's pseudo-terminal, "" when not running

  struct Reply {
    std::string error;  // "" on success
    int status = 0;
    std::string content_type;
    std::string body;
  };
  // GET /screen.png of the simulator.
  Reply screen_png() const;
  // GET /state of the simulator: {"cells": [...], "files": [...], "booted": bool, "boots": n,
  // "loop_passes": n}.
  Reply state() const;
  // A press at (x, y) held `hold` (by default briefly), then a release.
  static constexpr std::chrono::milliseconds kTapHold{80};
  std::string tap(int x, int y, std::chrono::milliseconds hold = kTapHold) const;
  // A tap on the centre of cell `slot` (0 to 14).
  std::string tap_slot(int slot, std::chrono::milliseconds hold = kTapHold) const;
  // Two quick taps on cell `slot`, the second 100 ms after the first ends.
  std::string double_tap_slot(int slot) const;

  // Ends every registered deck whose starting program is gone (left by a crash of an earlier
  // run), through its control port; decks of running programs are left alone. Returns how
  // many were ended. `start` calls it first.
  static int end_leftovers(const std::filesystem::path& registry_dir);

  // Centre of a cell on the deck's screen.
  static std::pair<int, int> slot_centre(int slot);

 private:
  Reply request(const std::string& method, const std::string& target,
                const std::string& body) const;
  static Reply request_to(int port, const std::string& method, const std::string& target,
                          const std::string& body);

  mutable Mutex mu_;
  std::unique_ptr<platform::ChildProcess> child_ GUARDED_BY(mu_);
  std::string port_ GUARDED_BY(mu_);
  int http_port_ GUARDED_BY(mu_) = 0;
  std::jthread drain_;
};

}  // namespace tavro
