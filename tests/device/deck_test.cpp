// The deck's refresh: a live value that changed redraws exactly the faces of the current
// page whose rules read it, as face_rules.json says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/deck.h"
#include "device/face_rules.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::RuntimeFixture;

TEST(Deck, RefreshRedrawsTheFacesThatReadTheField) {
  RuntimeFixture fx;
  // The position in this list is the slot number, so "stats" sits in slot 6 and "weather" in slot
  // 7. The list must hold at least SLOT_COUNT entries, because the loop below indexes it without a
  // check.
  const std::vector<const char*> types = {"sys_mute",
                                          "sys_discord_mute",
                                          "sys_discord_deaf",
                                          "spotify",
                                          "spot_play",
                                          "spot_next",
                                          "stats",
                                          "weather",
                                          "clock",
                                          "hotkey",
                                          "folder",
                                          "url",
                                          "",
                                          "media",
                                          "sys_vol_up"};
  const GridPtr grid = fx.rt.get_current_grid();
  for (int i = 0; i < SLOT_COUNT; ++i) {
    fx.rt.state.set_slot(grid, std::to_string(i), make_record({{"type", types[i]}}));
  }
  struct Case {
    std::vector<std::string> fields;
    std::vector<int> slots;
  };
  // Slot 1 reads both Discord fields, so discord_deafen redraws 1 and 2 while discord_mute redraws
  // 1 alone. The song and artist change together, yet slots 3 and 4 are each expected once. An
  // unknown field or an empty list matches no face.
  const std::vector<Case> cases = {
      {{"sys_muted"}, {0}},
      {{"discord_mute"}, {1}},
      {{"discord_deafen"}, {1, 2}},
      {{"current_song", "current_artist"}, {3, 4}},
      {{"media_source"}, {4}},
      {{"cpu"}, {6}},
      {{"ram"}, {6}},
      {{"temp"}, {7}},
      {{"unknown_field"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& f : c.fields) shown += f + " ";
    EXPECT_EQ(fx.deck.refresh(c.fields), c.slots) << shown;
    // The count fits each case only if this returns just the lines sent since the previous call,
    // so it has to be read once in every round.
    const std::vector<std::string> lines = fx.sent();
    ASSERT_EQ(lines.size(), c.slots.size()) << shown;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The text before the first comma names the command and the slot, such as "BTN:6". Either
      // kind of face is accepted, with or without an image; what is checked is the slot and its
      // order.
      EXPECT_EQ(
          lines[i].substr(0, lines[i].find(',')),
          (lines[i].rfind("BTN_IMG", 0) == 0 ? "BTN_IMG:" : "BTN:") + std::to_string(c.slots[i]))
          << shown;
    }
  }
}

TEST(Deck, RefreshOnAnEmptyOrMissingPageDrawsNothing) {
  RuntimeFixture fx;
  EXPECT_TRUE(fx.deck.refresh({"sys_muted"}).empty());
  // Now the current page names a page that does not exist, which must give an empty result, not an
  // error.
  fx.rt.state.set(&StateFields::current_page, std::string("gone"));
  EXPECT_TRUE(fx.deck.refresh({"sys_muted"}).empty());
  EXPECT_TRUE(fx.sent().empty());
}

// The fields each type reads come from the table, so the page's preview and the deck's
// redraws follow one source.
TEST(Deck, FieldsReadByFollowTheTable) {
  const FaceRules& rules = face_rules();
  // The comparison covers the order of the fields too. The mute face also reads discord_deafen,
  // which is why the refresh test expects slot 1 to redraw for it.
  EXPECT_EQ(rules.fields_read_by("sys_discord_mute"),
            (std::vector<std::string>{"discord_mute", "discord_deafen"}));
  EXPECT_EQ(rules.fields_read_by("spotify"),
            (std::vector<std::string>{"current_song", "current_artist"}));
  EXPECT_EQ(rules.fields_read_by("stats"), (std::vector<std::string>{"cpu", "ram"}));
  EXPECT_TRUE(rules.fields_read_by("clock").empty());  // the time is not a deck state field
  EXPECT_TRUE(rules.fields_read_by("hotkey").empty());
}

}  // namespace
}  // namespace tavro
