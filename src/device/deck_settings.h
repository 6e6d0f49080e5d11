// The deck's own settings, kept in the configuration and sent to the deck at every connect:
// the screen brightness, the idle time after which it dims and goes dark by itself, and the
// times that tell a hold and a double tap from a tap.
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/state.h"

namespace tavro {

struct DeckSettings {
  int brightness = 100;     // percent, 5 to 100
  int idle_seconds = 600;   // 0 (never) to 86400
  int hold_ms = 500;        // 100 to 5000
  int double_tap_ms = 300;  // 100 to 5000

  static DeckSettings from(const StateFields& f);  // a value out of range reads as its default
  Json to_json() const;
  // The lines that give them to the deck: "BRIGHT:{duty}" and "IDLE:{seconds}".
  std::vector<std::string> device_lines() const;
};

// Reads the fields of `body` that it holds into `s`; the first one that is not a whole
// number in its range is named in the returned error, and `s` is then unchanged.
std::optional<std::string> read_deck_settings(const Json& body, DeckSettings& s);

}  // namespace tavro
