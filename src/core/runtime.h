// The one object that holds what the load-time set-up creates: the directories, the deck
// state, the configuration store, the UI event emitter, and the shared queues, signals and
// locks of the subsystems. main() builds one; a test builds its own (with fakes), and
// several can live in one process.
//
// Thread contract: members are created before any thread starts and never replaced; each
// member documents its own thread contract.
#pragma once

#include <mutex>

#include "core/config.h"
#include "core/events.h"
#include "core/paths.h"
#include "core/state.h"

namespace tavro {

struct Runtime {
  explicit Runtime(Paths p) : paths(std::move(p)), config(paths) {}
  Runtime(Paths p, ConfigFileOps ops) : paths(std::move(p)), config(paths, std::move(ops)) {}

  Paths paths;
  DeckState state;
  ConfigStore config;
  Emitter events;

  // Serialises the folder and Back transitions as a whole. Not re-entrant.
  std::mutex page_transition_lock;

  void save_config() { config.save_config(state); }
  GridPtr get_current_grid() { return state.get_current_grid(); }
};

}  // namespace tavro
