// The plug-in point of the action dispatcher: the subsystems that own an action type
// (keys and media keys, system volume, soundboard, Discord) register a handler for it at
// start-up; execute_action (actions/dispatcher.h) calls it when a record of that type runs.
// A type without a handler runs nothing.
//
//   rt.action_handlers.add("hotkey", [](Runtime& rt, const RecordPtr& record,
//                                       const std::optional<std::string>& btn_id) { ... });
//
// Pluggable types (every other type is run by the dispatcher itself, or is display-only):
//   hotkey (called only when the record's value is non-empty), sys_vol_up, sys_vol_down,
//   sys_mute, soundboard, stop_sounds, spot_play, spot_next, spot_prev, sys_discord_mute,
//   sys_discord_deaf, sys_discord_leave.
//
// A handler runs on the dispatcher's thread (a touch thread, an event thread or a
// sequence's thread) without any lock held. An exception it throws passes to the
// dispatcher's caller: it ends a synchronous sequence, and a background sequence logs it
// as a step error and goes on.
//
// Thread contract: add or hold during start-up (before the device link and the server run)
// or later from any thread; find from any thread; a held handler is dropped by its owner's
// stop, after which find no longer returns it (a call already under way goes on).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/registration.h"
#include "core/state.h"

namespace tavro {

struct Runtime;

using ActionHandler = std::function<void(Runtime& rt, const RecordPtr& record,
                                         const std::optional<std::string>& btn_id)>;

class ActionRegistry {
 public:
  // Whether `type` is one that a subsystem may plug in (the list above).
  static bool is_pluggable(std::string_view type) {
    for (const char* t : kPluggable) {
      if (type == t) return true;
    }
    return false;
  }

  // Registers (or replaces) the handler of `type`. False, and nothing registered, when the
  // type is not pluggable.
  bool add(const std::string& type, ActionHandler handler) {
    if (!is_pluggable(type) || !handler) return false;
    MutexLock lock(mu_);
    handlers_[type] = Entry{++last_id_, std::move(handler)};
    return true;
  }

  // add, owned: the handle's drop removes the handler again, unless another has replaced it
  // since. An empty handle when nothing was registered.
  [[nodiscard]] Registration hold(const std::string& type, ActionHandler handler) {
    if (!is_pluggable(type) || !handler) return {};
    uint64_t id = 0;
    {
      MutexLock lock(mu_);
      id = ++last_id_;
      handlers_[type] = Entry{id, std::move(handler)};
    }
    return Registration([this, type, id] {
      MutexLock lock(mu_);
      auto it = handlers_.find(type);
      if (it != handlers_.end() && it->second.id == id) handlers_.erase(it);
    });
  }

  // The handler of `type`, or an empty function.
  ActionHandler find(const std::string& type) const {
    MutexLock lock(mu_);
    auto it = handlers_.find(type);
    return it == handlers_.end() ? ActionHandler() : it->second.handler;
  }

 private:
  static constexpr const char* kPluggable[] = {
      "hotkey",     "sys_vol_up",       "sys_vol_down",     "sys_mute",
      "soundboard", "stop_sounds",      "spot_play",        "spot_next",
      "spot_prev",  "sys_discord_mute", "sys_discord_deaf", "sys_discord_leave"};
  struct Entry {
    uint64_t id = 0;
    ActionHandler handler;
  };
  mutable Mutex mu_;
  std::map<std::string, Entry> handlers_ GUARDED_BY(mu_);
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavro
