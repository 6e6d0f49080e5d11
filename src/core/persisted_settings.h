// The settings that config.json keeps beside the pages: one line each, with its reserved
// key, the state field it fills and its value when the file has none. A new setting is one
// line here (and its field in StateFields).
//
// Thread contract: constant data.
#pragma once

#include <array>
#include <optional>
#include <variant>

#include "core/state.h"

namespace tavro {

struct PersistedSetting {
  const char* key;
  // A Json field keeps the file's value as it is; a bool field reads it by truthiness.
  std::variant<Json StateFields::*, bool StateFields::*> field;
  // The value when the file has no such key; nullopt leaves the field as it was.
  std::optional<Json> when_absent;
};

// In the order they are written after the pages.
inline const std::array<PersistedSetting, 13>& persisted_settings() {
  static const std::array<PersistedSetting, 13> table = {{
      {"_auto_profiles", &StateFields::auto_profiles, std::nullopt},
      {"_sound_device", &StateFields::sound_device, Json("default")},
      {"_secondary_sound_device", &StateFields::secondary_sound_device, Json("none")},
      {"_mic_in_id", &StateFields::mic_in_id, Json(-1)},
      {"_virtual_out_id", &StateFields::virtual_out_id, Json(-1)},
      {"_mic_passthrough", &StateFields::mic_passthrough, Json(false)},
      {"_master_volume", &StateFields::master_volume, Json(100)},
      {"_auto_switch_enabled", &StateFields::auto_switch_enabled, Json(true)},
      {"_hold_ms", &StateFields::hold_ms, Json(500)},
      {"_double_tap_ms", &StateFields::double_tap_ms, Json(300)},
      {"_brightness", &StateFields::brightness, Json(100)},
      {"_idle_seconds", &StateFields::idle_seconds, Json(600)},
      {"_page_names", &StateFields::page_names, Json::object()},
  }};
  return table;
}

}  // namespace tavro
