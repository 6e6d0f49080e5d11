/*
 * Checks how folder and back records, and direct calls of switch_to_page, move between pages. A
 * folder opens its page, creating it when the record names none, and back pops a page id from the
 * history stack. A switch to another page updates the current page and the history, redraws the
 * grid and sends page_changed; a manual one also stores its time. The tests look at that state,
 * the lines sent to the deck and the events.
 */
#include "pages/navigation.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "actions/dispatcher.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::RuntimeFixture;

class PagesTest : public ::testing::Test {
 protected:
  std::vector<std::string> history() { return fx.rt.state.get(&StateFields::page_stack); }
  std::string current() { return fx.rt.state.get(&StateFields::current_page); }
  Json slot_json(const std::string& page, const std::string& key) {
    return fx.rt.state.record_json(fx.rt.state.slot(fx.rt.state.page(page), key));
  }
  // Puts `record` into slot `key` of `page` (creating the page) and returns it.
  RecordPtr put(const std::string& page, const std::string& key, Json record) {
    if (!fx.rt.state.has_page(page)) fx.rt.state.set_page(page, make_empty_grid());
    RecordPtr r = make_record(std::move(record));
    fx.rt.state.set_slot(fx.rt.state.page(page), key, r);
    return r;
  }
  // Looks the key up on the page that is current now, so the same key can be a folder before a
  // switch and back after it.
  void touch(const std::string& key) {
    execute_action(fx.deck, fx.rt.state.slot(fx.rt.get_current_grid(), key), key);
  }

  RuntimeFixture fx;
};

TEST_F(PagesTest, EmptyFolderCreatesItsPageWithABackButton) {
  put("main", "7", {{"type", "folder"}, {"value", ""}});
  LogCapture log;
  touch("7");

  const std::string page = current();
  EXPECT_TRUE(std::regex_match(page, std::regex("folder_[0-9a-f]{6}"))) << page;
  EXPECT_EQ(slot_json("main", "7")["value"], page);  // the touched record names it
  // The back record goes into the key that opened the folder, here 7.
  EXPECT_EQ(slot_json(page, "7"),
            (Json{{"type", "back"}, {"color", "#1e1e24"}, {"title", "BACK"}}));
  EXPECT_EQ(fx.rt.state.slot_keys(fx.rt.state.page(page)).size(), 15u);
  EXPECT_EQ(history(), std::vector<std::string>{"main"});
  EXPECT_TRUE(log.contains("DEBUG: Injecting automatic BACK button at index 7 in " + page));
  EXPECT_TRUE(log.contains("[SMART] Manual override active for 5 seconds."));

  const Json saved = fx.saved_config();
  EXPECT_EQ(saved["main"]["7"]["value"], page);
  EXPECT_EQ(saved[page]["7"]["type"], "back");

  const auto lines = fx.sent();
  // One CLR and 15 slots: slot n is at index n + 1, so slot 7 is lines[8].
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "CLR");
  EXPECT_EQ(lines[8], "BTN_IMG:7,1e1e24,def_back, ");
  const auto events = fx.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "page_changed");
  EXPECT_EQ((*events[0].payload)["page"], page);
  EXPECT_EQ((*events[0].payload)["grid"]["7"]["title"], "BACK");

  // Back, then the same folder again: the same page opens, its typed slot 7 stays.
  touch("7");
  EXPECT_EQ(current(), "main");
  EXPECT_TRUE(history().empty());
  // Replaces the back record with another typed one, which reopening the folder must not
  // overwrite.
  put(page, "7", {{"type", "hotkey"}, {"value", "x"}});
  touch("7");
  EXPECT_EQ(current(), page);
  EXPECT_EQ(slot_json(page, "7")["type"], "hotkey");
  // Still just main and the one folder page: the second opening made no new page.
  EXPECT_EQ(fx.rt.state.page_ids().size(), 2u);
}

TEST_F(PagesTest, BackRecordGoesOnlyIntoAnUntypedSlot) {
  struct Case {
    const char* name;
    std::optional<Json> target_slot;  // what page P holds in slot 4 (nullopt: no key)
    std::optional<std::string> btn_id;
    Json expected;
  };
  const Json back = {{"type", "back"}, {"color", "#1e1e24"}, {"title", "BACK"}};
  const Case cases[] = {
      {"typed record stays", Json{{"type", "url"}, {"value", "u"}}, "4",
       Json{{"type", "url"}, {"value", "u"}}},
      {"record without type is replaced", Json{{"title", "x"}}, "4", back},
      {"missing slot key gets one", std::nullopt, "4", back},
      {"UI event without id places none", Json::object(), std::nullopt, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture local;
    auto grid = std::make_shared<Grid>();
    if (c.target_slot) grid->slots["4"] = make_record(*c.target_slot);
    local.rt.state.set_page("P", grid);
    execute_action(local.deck, make_record({{"type", "folder"}, {"value", "P"}}), c.btn_id);
    EXPECT_EQ(local.rt.state.get(&StateFields::current_page), "P");
    // Read through the test's own grid pointer, which works because the record is placed in the
    // page's grid itself, not in a copy.
    EXPECT_EQ(local.rt.state.record_json(local.rt.state.slot(grid, "4")), c.expected);
  }
}

TEST_F(PagesTest, FolderFromTheUiCreatesThePageInTheCopyOnly) {
  Json data = {{"type", "folder"}};
  handle_execute_action(fx.deck, Json{{"data", data}});
  EXPECT_NE(current(), "main");
  EXPECT_TRUE(fx.rt.state.has_page(current()));
  // The event names no button, so there is no key to put a back record in.
  EXPECT_EQ(slot_json(current(), "0"), Json::object());
}

// A folder's new page is named after the folder button's title; without one it has no name.
TEST_F(PagesTest, AFoldersPageTakesTheButtonsTitle) {
  put("main", "1", {{"type", "folder"}, {"title", " Games "}});
  put("main", "2", {{"type", "folder"}});
  touch("1");
  const std::string games = current();
  // Returns to main by setting the state, as the next touch must find the record in main's slot 2.
  fx.rt.state.set(&StateFields::current_page, std::string("main"));
  touch("2");
  const Json names = fx.rt.state.get(&StateFields::page_names);
  EXPECT_EQ(names.value(games, ""), "Games");
  EXPECT_FALSE(names.contains(current()));
}

TEST_F(PagesTest, FolderToAMissingPageDoesNothing) {
  put("main", "1", {{"type", "folder"}, {"value", "nowhere"}});
  // An empty or absent value creates a page, but an unknown id is refused before the history, the
  // config file or the deck is touched.
  touch("1");
  EXPECT_EQ(current(), "main");
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(std::filesystem::exists(fx.rt.paths.CONFIG_FILE));  // no save
  EXPECT_TRUE(fx.sent().empty());
}

TEST_F(PagesTest, FolderToTheCurrentPageOnlyPushesHistory) {
  put("main", "2", {{"type", "folder"}, {"value", "main"}});
  put("main", "3", {{"type", "back"}});
  touch("2");
  EXPECT_EQ(history(), std::vector<std::string>{"main"});
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_TRUE(fx.sink->events().empty());
  touch("3");  // pops "main", which is current: nothing more happens
  EXPECT_EQ(current(), "main");
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(fx.sent().empty());
}

TEST_F(PagesTest, BackThroughTheHistory) {
  put("A", "0", {{"type", "back"}});
  put("B", "0", {{"type", "back"}});
  ASSERT_TRUE(switch_to_page(fx.deck, "A"));
  ASSERT_TRUE(switch_to_page(fx.deck, "B"));
  EXPECT_EQ(history(), (std::vector<std::string>{"main", "A"}));
  touch("0");
  EXPECT_EQ(current(), "A");
  // Back pops A, and the switch to it, which pushes nothing, clears what is left, so main is gone
  // from the history too.
  EXPECT_TRUE(history().empty());
  fx.sink->events();
  const size_t events_before = fx.sink->events().size();
  touch("0");  // "home" names no page
  EXPECT_EQ(current(), "A");
  EXPECT_EQ(fx.sink->events().size(), events_before);
}

TEST_F(PagesTest, BackToADeletedPageOnlyConsumesTheEntry) {
  put("A", "0", {{"type", "back"}});
  // Set directly, because switch_to_page would refuse to go to a page that does not exist.
  fx.rt.state.update([](StateFields& f) {
    f.page_stack = {"main", "gone"};
    f.current_page = "A";
  });
  touch("0");
  EXPECT_EQ(current(), "A");
  // No switch took place, so the rest of the stack survives and the next touch can use it.
  EXPECT_EQ(history(), std::vector<std::string>{"main"});
  touch("0");
  EXPECT_EQ(current(), "main");
}

TEST_F(PagesTest, SwitchRules) {
  fx.rt.state.set_page("X", make_empty_grid());
  EXPECT_FALSE(switch_to_page(fx.deck, "missing"));
  EXPECT_TRUE(switch_to_page(fx.deck, "main"));  // already current: nothing happens
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_TRUE(fx.sink->events().empty());
  EXPECT_EQ(fx.rt.state.get(&StateFields::last_manual_switch), 0);

  // The stamp is system-clock time in seconds; the upper bound of 5 s leaves room for a slow run.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(switch_to_page(fx.deck, "X"));
  const double manual = fx.rt.state.get(&StateFields::last_manual_switch);
  EXPECT_GE(manual, before);
  EXPECT_LT(manual, before + 5);
  EXPECT_EQ(history(), std::vector<std::string>{"main"});

  LogCapture log;
  EXPECT_TRUE(switch_to_page(fx.deck, "main", false, false));  // a smart-profile switch
  // A switch that does not push clears the history, and one that is not manual keeps the old
  // stamp.
  EXPECT_TRUE(history().empty());
  EXPECT_EQ(fx.rt.state.get(&StateFields::last_manual_switch), manual);
  EXPECT_FALSE(log.contains("[SMART] Manual override active for 5 seconds."));
}

TEST_F(PagesTest, ConcurrentFolderAndBackRedrawsDoNotInterleave) {
  put("main", "5", {{"type", "folder"}, {"value", "A"}});
  put("A", "5", {{"type", "back"}});
  // Main's slot 6 is empty, so the line for slot 6 tells which page a redraw shows.
  put("A", "6", {{"type", "delay"}, {"title", "on A"}});
  // Both records are fetched up front, so the threads do not depend on which page is current when
  // they look.
  const RecordPtr folder = fx.rt.state.slot(fx.rt.state.page("main"), "5");
  const RecordPtr back = fx.rt.state.slot(fx.rt.state.page("A"), "5");
  std::thread t1([&] { execute_action(fx.deck, folder, "5"); });
  // Back is pressed once the folder has switched: its redraw of A may still be under way.
  EXPECT_TRUE(testing::wait_until([&] { return current() == "A"; }));
  std::thread t2([&] { execute_action(fx.deck, back, "5"); });
  t1.join();
  t2.join();
  const auto lines = fx.sent();
  // Two redraws of 16 lines each: slot 6 is at index 7 in the first and at 16 + 7 = 23 in the
  // second. Interleaved redraws would move the second CLR away from index 16.
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "CLR");
  EXPECT_EQ(lines[7], "BTN:6,141b29,ON A");  // the folder's redraw of A, whole
  EXPECT_EQ(lines[16], "CLR");
  EXPECT_EQ(lines[23], "BTN:6,000000, ");  // then Back's redraw of main
  EXPECT_EQ(current(), "main");
}

}  // namespace
}  // namespace tavro
