/*
 * Checks DeckState's starting values and how long the grids and records it hands out stay valid.
 * Callers hold pointers to them, so a replaced one must remain usable while the pages no longer
 * see it.
 */
#include <gtest/gtest.h>

#include "core/state.h"

namespace tavro {
namespace {

TEST(DeckState, StartValues) {
  DeckState s;
  StateFields f = s.fields();
  EXPECT_EQ(f.current_page, "main");
  EXPECT_EQ(f.temp, "?");
  EXPECT_EQ(f.current_song, "Spotify");
  EXPECT_EQ(f.current_artist, "Not Playing");
  EXPECT_FALSE(f.media_source.has_value());
  EXPECT_EQ(s.page_ids(), std::vector<std::string>{"main"});
  EXPECT_EQ(s.grid_json(s.page("main")).size(), 15u);
}

// Naming a page does not create it; the first get_current_grid does, and the second must return
// that same grid.
TEST(DeckState, CurrentGridIsCreatedWhenMissing) {
  DeckState s;
  s.set(&StateFields::current_page, std::string("gone"));
  EXPECT_FALSE(s.has_page("gone"));
  GridPtr g = s.get_current_grid();
  ASSERT_TRUE(g);
  EXPECT_TRUE(s.has_page("gone"));
  EXPECT_EQ(s.get_current_grid(), g);
  EXPECT_EQ(s.slot_keys(g).size(), 15u);
}

TEST(DeckState, NewGridsShareNoRecord) {
  DeckState s;
  GridPtr a = make_empty_grid();
  GridPtr b = make_empty_grid();
  s.set_record_field(s.slot(a, "3"), "image", "x.png");
  EXPECT_TRUE(s.record_field(s.slot(b, "3"), "image").is_null());
  // The default grid must stay empty too: a record shared with it would carry "x.png" into later
  // grids.
  EXPECT_TRUE(DEFAULT_GRID().slots.at("3")->data.empty());
  EXPECT_TRUE(s.record_field(s.slot(make_empty_grid(), "3"), "image").is_null());
}

TEST(DeckState, HeldRecordSurvivesReplacement) {
  DeckState s;
  GridPtr g = s.get_current_grid();
  RecordPtr held = s.slot(g, "4");
  s.set_record_field(held, "type", "url");
  // Detaches the held record; the next line replaces the whole grid as well.
  s.set_slot(g, "4", make_record(Json{{"type", "hotkey"}}));
  s.set_page("main", make_empty_grid());
  // The held record is still usable; changes to it no longer reach the pages.
  s.set_record_field(held, "value", "x");
  EXPECT_EQ(s.record_field(held, "value"), "x");
  EXPECT_TRUE(s.record_field(s.slot(s.get_current_grid(), "4"), "value").is_null());
}

}  // namespace
}  // namespace tavro
