/*
 * Holds the deck's four numeric settings to one table of keys, fields and ranges, and turns them
 * into JSON and into lines for the deck. The two readers treat bad input differently: from leaves
 * that field at its default and reads on, while read_deck_settings refuses the whole body.
 */
#include "device/deck_settings.h"

#include <cmath>
#include <iterator>

namespace tavro {

namespace {

struct Range {
  const char* key;
  int DeckSettings::*field;
  int low, high;
};

// DeckSettings::from pairs these rows with its own array by index, so both must keep the same
// order and length.
constexpr Range kRanges[] = {
    {"brightness", &DeckSettings::brightness, 5, 100},
    {"idle_seconds", &DeckSettings::idle_seconds, 0, 86400},
    {"hold_ms", &DeckSettings::hold_ms, 100, 5000},
    {"double_tap_ms", &DeckSettings::double_tap_ms, 100, 5000},
};

std::optional<int> whole_in(const Json& v, int low, int high) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // The negated range test also turns away NaN, and it keeps the cast below within int. 50.0
  // passes, 50.5 does not.
  if (!(d >= low && d <= high) || d != std::floor(d)) return std::nullopt;
  return static_cast<int>(d);
}

}  // namespace

DeckSettings DeckSettings::from(const StateFields& f) {
  DeckSettings s;
  const Json* values[] = {&f.brightness, &f.idle_seconds, &f.hold_ms, &f.double_tap_ms};
  for (size_t i = 0; i < std::size(kRanges); ++i) {
    if (auto v = whole_in(*values[i], kRanges[i].low, kRanges[i].high)) s.*kRanges[i].field = *v;
  }
  return s;
}

Json DeckSettings::to_json() const {
  Json out = Json::object();
  for (const Range& r : kRanges) out[r.key] = this->*r.field;
  return out;
}

std::vector<std::string> DeckSettings::device_lines() const {
  // 5 percent gives (1275 + 50) / 100 = 13, and 100 percent gives 255.
  const int duty = (brightness * 255 + 50) / 100;  // percent to the 8-bit duty, rounded
  return {"BRIGHT:" + std::to_string(duty), "IDLE:" + std::to_string(idle_seconds)};
}

std::optional<std::string> read_deck_settings(const Json& body, DeckSettings& s) {
  DeckSettings next = s;
  for (const Range& r : kRanges) {
    auto it = body.find(r.key);
    if (it == body.end()) continue;
    std::optional<int> v = whole_in(*it, r.low, r.high);
    if (!v) {
      return std::string(r.key) + " must be a whole number from " + std::to_string(r.low) + " to " +
             std::to_string(r.high);
    }
    next.*r.field = *v;
  }
  s = next;
  return std::nullopt;
}

}  // namespace tavro
