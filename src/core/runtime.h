// The one object that holds what the load-time set-up creates: the directories, the deck
// state, the configuration store, the UI event emitter, the action registry and the stop
// signal, and the platform services (clock and system facilities) it was built with. The
// deck itself (its queue and image plumbing) is device/deck.h's. main() builds one; a test builds
// its own (with fakes), and several can live in one process.
//
// Thread contract: members are created before any thread starts and never replaced; each
// member documents its own thread contract.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/action_registry.h"
#include "core/config.h"
#include "core/events.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state.h"
#include "core/sync.h"
#include "core/task_group.h"
#include "platform/desktop.h"
#include "platform/services.h"

namespace tavro {

struct KeyServices;
class AudioEngine;
class ImageConverter;

struct Runtime {
  // `s` must outlive the Runtime.
  explicit Runtime(Paths p, platform::Services& s = platform::default_services())
      : services(s), paths(std::move(p)), config(paths) {}
  Runtime(Paths p, ConfigFileOps ops, platform::Services& s = platform::default_services())
      : services(s), paths(std::move(p)), config(paths, std::move(ops)) {}
  // Threads of `tasks` may still use every member: they end before any member is destroyed.
  ~Runtime() {
    stopping.set();
    tasks.join_all();
  }

  // The clock that the program's pauses, periods and debounce run on, and the system
  // facilities that start-up installs below (desktop, keys) or hands to the subsystems.
  platform::Services& services;
  Paths paths;
  DeckState state;
  ConfigStore config;
  Emitter events;

  // Serialises the folder and Back transitions as a whole. Not re-entrant.
  std::mutex page_transition_lock;

  // Decodes and fits face images (device/image_converter.h). Empty: in this process, with the
  // image codec (tests); start-up installs the helper process.
  std::shared_ptr<ImageConverter> image_converter;
  // Called by the device link loop on each pass while a deck is connected; the monitors
  // pace their blocks from it. Set at load time (before the loop starts); must not block.
  std::function<void()> on_link_pass;

  // Action types that other subsystems run (hotkey, soundboard, Discord, ...), filled at
  // start-up; see core/action_registry.h.
  ActionRegistry action_handlers;
  // Browser opener, program start, suspend/shutdown, task manager. Empty members (the
  // default, and what tests keep unless they set a fake) do nothing; start-up installs
  // services.desktop().
  platform::DesktopServices desktop;
  // Set once when the program stops: delays and background sequences end early on it.
  Event stopping;
  // Short-lived threads nobody waits for (background sequences).
  TaskGroup tasks;
  // Key injection, the action log and the mute read-back (actions/keys.h). Set at start-up
  // from `services`; tests of a single subsystem may leave it empty or fill it with fakes.
  std::shared_ptr<KeyServices> keys;

  // The virtual microphone mixer (`audio_manager`, audio/audio_engine.h), created stopped at
  // load time by the mixer subsystem; empty without it.
  std::shared_ptr<AudioEngine> audio_manager;

  // Deletes the Discord token files with what the secret store keeps for them (the wipe
  // route); set by the Discord subsystem, empty without it. Failures are ignored.
  std::function<void()> remove_discord_tokens;

  // Empty text on success, else the reason (already logged).
  std::string save_config() { return config.save_config(state); }
  GridPtr get_current_grid() { return state.get_current_grid(); }
};

}  // namespace tavro
