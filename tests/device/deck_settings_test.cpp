// The deck's own settings: read from the configuration's values, checked, and given to the
// deck as lines.
#include "device/deck_settings.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(DeckSettings, ValuesOutOfRangeReadAsDefaultsAndBecomeDeviceLines) {
  StateFields f;
  // Only brightness and idle time become device lines; the hold and double-tap times show up in
  // the JSON alone.
  EXPECT_EQ(DeckSettings::from(f).device_lines(),
            (std::vector<std::string>{"BRIGHT:255", "IDLE:600"}));
  f.brightness = 50;
  f.idle_seconds = 0;
  f.hold_ms = "long";   // not a number
  f.double_tap_ms = 9;  // below the range
  const DeckSettings s = DeckSettings::from(f);
  // Brightness leaves on a scale up to 255: 50 percent is 127.5, rounded up to 128. An idle time
  // of 0 is a valid setting, so it must not turn into the default 600.
  EXPECT_EQ(s.device_lines(), (std::vector<std::string>{"BRIGHT:128", "IDLE:0"}));
  EXPECT_EQ(
      s.to_json(),
      (Json{{"brightness", 50}, {"idle_seconds", 0}, {"hold_ms", 500}, {"double_tap_ms", 300}}));
}

TEST(DeckSettings, ReadingABodyTakesAllOrNothing) {
  struct Case {
    Json body;
    std::string error_part;  // "" when accepted
  } cases[] = {
      {{{"idle_seconds", 2}, {"hold_ms", 800}}, ""},
      {{{"brightness", 4}}, "brightness must be a whole number from 5 to 100"},
      {{{"idle_seconds", 2}, {"double_tap_ms", 1.5}}, "double_tap_ms"},
      {{{"hold_ms", "800"}}, "hold_ms"},
      {{{"idle_seconds", 86401}}, "idle_seconds"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh defaults. In two rejected bodies a valid idle_seconds of 2
    // stands beside the bad field, so a reader that stored values as it went would fail the
    // comparison below.
    DeckSettings s;
    std::optional<std::string> error = read_deck_settings(c.body, s);
    if (c.error_part.empty()) {
      EXPECT_FALSE(error) << c.body;
      EXPECT_EQ(s.idle_seconds, 2);
      EXPECT_EQ(s.hold_ms, 800);
    } else {
      ASSERT_TRUE(error) << c.body;
      EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
      EXPECT_EQ(s.to_json(), DeckSettings().to_json()) << c.body;  // unchanged
    }
  }
}

}  // namespace
}  // namespace tavro
