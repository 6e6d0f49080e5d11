/*
 * Runs the page endpoints without a server: call() looks a request up in the route table and runs
 * the handler it finds, and reply() parses the JSON that comes back. The handlers work on the
 * fixture's runtime, so a test can follow one request into the state in memory, the saved
 * configuration, the lines sent to the deck and the events at the sink. fx.sent() hands over the
 * lines gathered since its last call, so what a test reads, and when, decides which request the
 * lines belong to.
 */
#include "pages/page_routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "http/route_table.h"
#include "json_request.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::RuntimeFixture;

class PageRoutesTest : public ::testing::Test {
 protected:
  PageRoutesTest() { register_page_routes(routes, fx.deck); }

  HttpResponse call(const std::string& method, const std::string& path,
                    const std::optional<Json>& body = std::nullopt) {
    // A body of std::nullopt stands for a request without one, which /api/clear accepts and
    // /api/pages/switch refuses.
    HttpRequest request = testing::json_request(method, path, body);
    HttpHandler handler;
    // ASSERT_ cannot be used in a function that returns a value, so a missing route is recorded
    // here and the call below still runs.
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound) << path;
    return handler(request);
  }
  static Json reply(const HttpResponse& r) { return Json::parse(r.body); }

  // Looks the page up afresh at each call, so it sees a grid that a route has put in place of an
  // older one. An empty slot reads as an empty object.
  Json slot_json(const std::string& page, const std::string& key) {
    return fx.rt.state.record_json(fx.rt.state.slot(fx.rt.state.page(page), key));
  }

  // Declared before routes and therefore destroyed after it: the handlers in the table were
  // registered with fx.deck and must not outlive it.
  RuntimeFixture fx;
  RouteTable routes;
};

TEST_F(PageRoutesTest, GridAnswersTheCurrentPageAndFlags) {
  fx.rt.state.update([](StateFields& f) {
    f.connected = true;
    f.port = "/dev/ttyUSB0";
    f.firmware_version = 1;
    f.discord_deafen = true;
    f.auto_switch_enabled = false;
    f.current_page = "fresh";  // missing: created
  });
  const Json r = reply(call("GET", "/api/grid"));
  EXPECT_EQ(r["page"], "fresh");
  EXPECT_EQ(r["grid"].size(), 15u);
  // Several reply names differ from the state's: connected is answered as status, discord_deafen
  // as discord_deaf and auto_switch_enabled as auto_profiles_enabled. Clients depend on the reply
  // names.
  EXPECT_EQ(r["status"], true);
  EXPECT_EQ(r["port"], "/dev/ttyUSB0");
  EXPECT_EQ(r["firmware_version"], 1);
  EXPECT_EQ(r["firmware_carried"], 2);  // the sketch this build carries
  EXPECT_EQ(r["discord_mute"], false);
  EXPECT_EQ(r["discord_deaf"], true);
  EXPECT_EQ(r["discord_authorized"], false);
  EXPECT_EQ(r["auto_profiles_enabled"], false);
  EXPECT_TRUE(fx.rt.state.has_page("fresh"));
}

TEST_F(PageRoutesTest, UpdateStoresSavesDrawsAndAnnounces) {
  struct Case {
    Json id;
    Json payload;
    std::string key;
    Json stored;
    std::string line;
  };
  const Json rec = {{"type", "delay"}, {"title", "wait"}, {"extra", {1, 2}}};
  // The id may be a number or its text; both end as the text key. A null payload is stored as an
  // empty object. On the deck line an empty slot has colour 000000 and a single blank as its
  // label, while a record without a colour gets 141b29 and its title goes out in capitals, so
  // "wait" becomes WAIT.
  const Case cases[] = {
      {4, Json::object(), "4", Json::object(), "BTN:4,000000, "},
      {"5", nullptr, "5", Json::object(), "BTN:5,000000, "},
      {6, rec, "6", rec, "BTN:6,141b29,WAIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The slot starts with a record in it, so the two empty payloads have something to replace; on
    // an empty slot they would pass even if nothing were stored.
    fx.rt.state.set_slot(fx.rt.get_current_grid(), c.key, make_record({{"type", "url"}}));
    // Read and dropped, so that the event checked below is this request's.
    fx.sink->events();
    const HttpResponse r = call("POST", "/api/update", Json{{"id", c.id}, {"payload", c.payload}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply(r), (Json{{"success", true}}));
    EXPECT_EQ(slot_json("main", c.key), c.stored);
    EXPECT_EQ(fx.saved_config()["main"][c.key], c.stored);
    EXPECT_EQ(fx.sent(), std::vector<std::string>{c.line});
    const auto events = fx.sink->events();
    // Stops the test here when there is no event, because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "grid_updated");
    // The event carries the record as stored, not as received: the null payload of slot 5 is
    // announced as an empty object.
    EXPECT_EQ(*events.back().payload, (Json{{"id", c.key}, {"payload", c.stored}}));
  }
}

// A request that cannot be carried out changes nothing: no record, no save, no line.
TEST_F(PageRoutesTest, UpdateRefusesBadValuesBeforeStoring) {
  struct Case {
    Json id;
    Json payload;
    const char* error;
  };
  // Slots run from 0 to 14, so 15 is the first one out of range. Commas separate the fields of a
  // BTN line and a line break ends it, so a colour or image holding either would change what the
  // deck reads. A colour must also be text, which rules out the number 255.
  const Case cases[] = {
      {"abc", {{"type", "delay"}}, "slot is not a number"},
      {15, {{"type", "delay"}}, "slot is out of range"},
      {3, {{"type", "delay"}, {"color", "ff0000\nWIPE"}}, "Invalid color"},
      {3, {{"type", "delay"}, {"color", "ff,00,00"}}, "Invalid color"},
      {3, {{"type", "delay"}, {"color", 255}}, "Invalid color"},
      {3, {{"type", "url"}, {"image", "x\nWIPE.png"}}, "Invalid image"},
      {3, {{"type", "url"}, {"image", "a,b.png"}}, "Invalid image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // One capture for each case, so an error logged by an earlier case cannot satisfy the check at
    // the end of this one.
    LogCapture log;
    const HttpResponse r = call("POST", "/api/update", Json{{"id", c.id}, {"payload", c.payload}});
    EXPECT_EQ(r.status, 500);
    const Json body = reply(r);
    EXPECT_EQ(body["success"], false);
    EXPECT_NE(body["error"].get<std::string>().find(c.error), std::string::npos) << body;
    // The bad ids are looked up too: "abc" and "15" are not keys of the grid, and such a key also
    // reads as an empty object.
    EXPECT_EQ(slot_json("main", json_text(c.id)), Json::object());
    // Nothing has been saved in this test yet, so the mere existence of the file would show that a
    // refused request got as far as saving. The valid update therefore has to stay after the loop.
    EXPECT_FALSE(std::filesystem::exists(fx.rt.paths.CONFIG_FILE));
    EXPECT_TRUE(fx.sent().empty());
    EXPECT_TRUE(fx.sink->events().empty());
    EXPECT_TRUE(log.contains_prefix("API Update ERROR: "));
  }
  // A colour with "#" and blanks, and an empty image, are still fine.
  const Json ok = {{"type", "delay"}, {"color", " #FF8800 "}, {"image", ""}};
  EXPECT_EQ(call("POST", "/api/update", Json{{"id", 2}, {"payload", ok}}).status, 200);
}

// A data folder where config.json cannot be written: the routes say so instead of success.
TEST_F(PageRoutesTest, FailedSaveAnswersFalseWithTheReason) {
  // Puts a folder with something in it where the configuration's .tmp file would go. A file can
  // neither be opened for writing there nor renamed over it, and the entry inside keeps a plain
  // remove from clearing the way.
  std::filesystem::create_directories(fx.rt.paths.CONFIG_FILE.string() + ".tmp/blocker");
  const Json rec = {{"type", "delay"}, {"title", "kept"}};
  const HttpResponse r = call("POST", "/api/update", Json{{"id", 1}, {"payload", rec}});
  EXPECT_EQ(r.status, 500);
  Json body = reply(r);
  EXPECT_EQ(body["success"], false);
  // rfind() with position 0 looks for the text at the very start, so this checks the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(body["error"].get<std::string>().rfind("Could not save the configuration: ", 0), 0u)
      << body;
  // Documented: the change stays in memory and on the deck.
  EXPECT_EQ(slot_json("main", "1"), rec);
  EXPECT_EQ(fx.sent(), std::vector<std::string>{"BTN:1,141b29,KEPT"});

  // The block stays in place, so each of these fails at its save in the same way.
  for (const char* path : {"/api/pages/create", "/api/clear", "/api/wipe"}) {
    SCOPED_TRACE(path);
    body = reply(call("POST", path, Json::object()));
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["error"].get<std::string>().rfind("Could not save the configuration: ", 0), 0u);
  }
}

TEST_F(PageRoutesTest, UpdateFailuresAnswer500) {
  // No id, no payload, and a payload that is not an object. Leaving the payload out is an error,
  // whereas an explicit null counts as an empty record.
  const Json bodies[] = {Json{{"payload", Json::object()}}, Json{{"id", 1}},
                         Json{{"id", 1}, {"payload", "text"}}};
  for (const Json& b : bodies) {
    SCOPED_TRACE(b.dump());
    const HttpResponse r = call("POST", "/api/update", b);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(reply(r)["success"], false);
  }
  // Built by hand because call() takes a parsed Json and cannot send a body that is not JSON. The
  // handler answers this with 500 itself instead of throwing.
  HttpRequest raw;
  raw.method = "POST";
  raw.path = "/api/update";
  raw.body = "not json";
  HttpHandler handler;
  routes.find(raw, &handler);
  EXPECT_EQ(handler(raw).status, 500);
  // Covers all four requests above, as the lines have not been read in between.
  EXPECT_TRUE(fx.sent().empty());
  EXPECT_EQ(slot_json("main", "1"), Json::object());
}

// Storing a folder in slot 7 of main places the back record of its page P in slot 7 as well, so
// both buttons lie under the same finger. In the first case back goes from 3 to 7 and the url
// record that was in 7 takes slot 3, so no record is lost.
TEST_F(PageRoutesTest, FolderUpdateRelocatesTheTargetsBackRecord) {
  // A relocated back record is written anew with colour 444444. One already in the right slot is
  // left as it was, with #1e1e24, and the two colours tell these outcomes apart.
  const Json moved = {{"type", "back"}, {"color", "444444"}, {"title", "BACK"}};
  const Json other = {{"type", "url"}, {"value", "u"}};
  const Json old_back = {{"type", "back"}, {"color", "#1e1e24"}, {"title", "BACK"}};
  struct Case {
    const char* name;
    std::optional<std::string> back_at;  // where P's back record is
    Json slot3, slot7;                   // P's slots 3 and 7 afterwards
  };
  const Case cases[] = {
      {"back in 3 moves to 7", "3", other, moved},
      {"back already in 7", "7", Json::object(), old_back},
      {"no back record", std::nullopt, Json::object(), other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = make_empty_grid();
    // The state shares this grid, so the records set through the pointer below appear on P.
    // Setting P again also clears away what the previous case left there.
    fx.rt.state.set_page("P", grid);
    if (c.back_at) fx.rt.state.set_slot(grid, *c.back_at, make_record(old_back));
    // An empty optional compares unequal to "7", so the case without a back record gets the url
    // record too.
    if (c.back_at != "7") fx.rt.state.set_slot(grid, "7", make_record(other));
    const Json folder = {{"type", "folder"}, {"value", "P"}};
    EXPECT_EQ(call("POST", "/api/update", Json{{"id", 7}, {"payload", folder}}).status, 200);
    EXPECT_EQ(slot_json("P", "3"), c.slot3);
    EXPECT_EQ(slot_json("P", "7"), c.slot7);
    EXPECT_EQ(slot_json("main", "7"), folder);
    EXPECT_EQ(fx.saved_config()["P"]["7"], c.slot7);
    fx.sent();
  }
}

TEST_F(PageRoutesTest, CreatePages) {
  struct Case {
    std::optional<Json> name;
    const char* id_pattern;
    const char* answered;
  };
  // The id is pg_, the trimmed name in lower case with blanks as underscores, and four hex digits:
  // "  My Page  " gives pg_my_page_ and the digits. Letters outside ASCII are lowered too and
  // punctuation stays. A name that is absent, empty or blank becomes "New Workspace"; three rows
  // do so, and only the digits keep their ids apart.
  const Case cases[] = {
      {Json("  My Page  "), "pg_my_page_[0-9a-f]{4}", "My Page"},
      {Json(""), "pg_new_workspace_[0-9a-f]{4}", "New Workspace"},
      {Json(" \t "), "pg_new_workspace_[0-9a-f]{4}", "New Workspace"},
      {std::nullopt, "pg_new_workspace_[0-9a-f]{4}", "New Workspace"},
      {Json("Čau-Světe!"), "pg_čau-světe!_[0-9a-f]{4}", "Čau-Světe!"},
  };
  for (const Case& c : cases) {
    Json body = Json::object();
    if (c.name) body["name"] = *c.name;
    const Json r = reply(call("POST", "/api/pages/create", body));
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["name"], c.answered);
    const std::string id = r["page_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex(c.id_pattern)));
    EXPECT_TRUE(fx.rt.state.has_page(id));
    EXPECT_TRUE(fx.saved_config().contains(id));
  }
  // Creating a page does not open it: the current page, the deck and the event listeners are left
  // alone.
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "main");
  EXPECT_TRUE(fx.sink->events().empty());
  EXPECT_TRUE(fx.sent().empty());
  // A null name is not foreseen: the server's generic error answer.
  HttpRequest request;
  request.method = "POST";
  request.path = "/api/pages/create";
  request.headers["content-type"] = "application/json";
  request.body = R"({"name":null})";
  HttpHandler handler;
  routes.find(request, &handler);
  EXPECT_ANY_THROW(handler(request));
}

TEST_F(PageRoutesTest, ListPutsMainFirst) {
  fx.rt.state.set_page("pg_b_1234", make_empty_grid());
  fx.rt.state.set_page("folder_abcdef", make_empty_grid());
  fx.rt.state.set_page("Zeta", make_empty_grid());
  const Json all = reply(call("GET", "/api/pages/all"));
  // This list has main first and the rest sorted by character code, where the capital Z comes
  // before the small f and p.
  EXPECT_EQ(all["pages"], (Json{"main", "Zeta", "folder_abcdef", "pg_b_1234"}));
  // Beside it, the order the user arranged, and the names they gave.
  EXPECT_EQ(all["order"], (Json{"main", "pg_b_1234", "folder_abcdef", "Zeta"}));
  EXPECT_EQ(all["names"], Json::object());
}

// Pages keep the name typed, with its case; they can be renamed and moved, Main stays first,
// and a deleted page or a wipe forgets the names.
TEST_F(PageRoutesTest, PagesAreNamedRenamedAndMoved) {
  const Json made = reply(call("POST", "/api/pages/create", Json{{"name", " Stream Deck "}}));
  const std::string stream = made["page_id"];
  // Pages are added at the end, so the order to start from is main, stream, games, work.
  const std::string games =
      reply(call("POST", "/api/pages/create", Json{{"name", "Games"}}))["page_id"];
  const std::string work =
      reply(call("POST", "/api/pages/create", Json{{"name", "Work"}}))["page_id"];
  auto names = [&] { return reply(call("GET", "/api/pages/all"))["names"]; };
  auto order = [&] { return reply(call("GET", "/api/pages/all"))["order"]; };
  EXPECT_EQ(names()[stream], "Stream Deck");

  struct Case {
    Json body;
    std::string error;  // empty: renamed
  };
  // The rows run in order on the same page, and the last accepted one decides the name checked
  // after the loop. Names are trimmed before they are judged, so three blanks count as no name,
  // and 65 characters is the first length over the limit.
  const Case renames[] = {
      {{{"page_id", games}, {"name", "  Spiele Ü "}}, ""},
      {{{"page_id", "nope"}, {"name", "X"}}, "Page not found"},
      {{{"page_id", games}, {"name", "   "}}, "A page needs a name"},
      {{{"page_id", games}, {"name", std::string(65, 'x')}},
       "A page name has at most 64 characters"},
      {{{"page_id", games}, {"name", std::string(32, 'x') + "\u00dc"}}, ""},  // 33 characters
  };
  for (const Case& c : renames) {
    SCOPED_TRACE(c.body.dump());
    const Json r = reply(call("POST", "/api/pages/rename", c.body));
    EXPECT_EQ(r["success"], c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error);
    }
  }
  EXPECT_EQ(names()[games], std::string(32, 'x') + "\u00dc");

  // The index counts main as 0, so 1 is the first place a page can take: work moves from the end
  // to just behind main and the others shift back.
  EXPECT_EQ(
      reply(call("POST", "/api/pages/move", Json{{"page_id", work}, {"index", 1}}))["success"],
      true);
  EXPECT_EQ(order(), (Json{"main", work, stream, games}));
  // An index past the end is not an error; the page goes last.
  EXPECT_EQ(
      reply(call("POST", "/api/pages/move", Json{{"page_id", work}, {"index", 99}}))["success"],
      true);
  EXPECT_EQ(order(), (Json{"main", stream, games, work}));
  EXPECT_EQ(
      reply(call("POST", "/api/pages/move", Json{{"page_id", "main"}, {"index", 2}}))["error"],
      "Main stays the first page");
  // The order is the configuration's: it survives a save.
  const Json saved = Json::parse(testing::read_file(fx.rt.paths.CONFIG_FILE));
  std::vector<std::string> keys;
  // Keys that start with an underscore hold settings kept beside the pages, such as _page_names.
  // The ids sorted by name would run games, stream, work, so the comparison below shows that the
  // arranged order is what was written.
  for (const auto& [k, v] : saved.items())
    if (k[0] != '_') keys.push_back(k);
  EXPECT_EQ(Json(keys), (Json{"main", stream, games, work}));
  EXPECT_EQ(saved["_page_names"][stream], "Stream Deck");

  reply(call("POST", "/api/pages/delete", Json{{"page_id", stream}}));
  EXPECT_FALSE(names().contains(stream));
  reply(call("POST", "/api/wipe"));
  EXPECT_EQ(names(), Json::object());
}

TEST_F(PageRoutesTest, SwitchPages) {
  fx.rt.state.set_page("A", make_empty_grid());
  EXPECT_EQ(reply(call("POST", "/api/pages/switch", Json{{"page_id", "nope"}})),
            (Json{{"success", false}, {"error", "Page not found"}}));
  // Switching to the page already shown succeeds but does nothing: no event, and no entry on the
  // page stack, which the check for a single "main" below confirms.
  EXPECT_EQ(reply(call("POST", "/api/pages/switch", Json{{"page_id", "main"}})),
            (Json{{"success", true}}));
  EXPECT_TRUE(fx.sink->events().empty());
  EXPECT_EQ(reply(call("POST", "/api/pages/switch", Json{{"page_id", "A"}})),
            (Json{{"success", true}}));
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "A");
  // The page being left goes on the stack.
  EXPECT_EQ(fx.rt.state.get(&StateFields::page_stack), std::vector<std::string>{"main"});
  EXPECT_EQ(fx.event_names(), std::vector<std::string>{"page_changed"});
  // A request without a body leaves the handler as an exception, unlike a page that does not
  // exist, which is answered with success false.
  EXPECT_THROW(call("POST", "/api/pages/switch", std::nullopt), BadRequest);
}

TEST_F(PageRoutesTest, DeletePages) {
  fx.rt.state.set_page("A", make_empty_grid());
  fx.rt.state.set_page("B", make_empty_grid());
  // Programs mapped to pages. Deleting a page must drop each entry that leads to it: obs.exe goes
  // with B, and game.exe and x.exe both go with A.
  fx.rt.state.set(&StateFields::auto_profiles,
                  Json{{"game.exe", "A"}, {"obs.exe", "B"}, {"x.exe", "A"}});
  EXPECT_EQ(reply(call("POST", "/api/pages/delete", Json{{"page_id", "main"}})),
            (Json{{"success", false}, {"error", "Cannot delete main workspace"}}));
  EXPECT_EQ(reply(call("POST", "/api/pages/delete", Json{{"page_id", "nope"}})),
            (Json{{"success", false}, {"error", "Page not found"}}));

  EXPECT_EQ(reply(call("POST", "/api/pages/delete", Json{{"page_id", "B"}})),
            (Json{{"success", true}}));
  EXPECT_TRUE(fx.sent().empty());  // another page: the deck is left alone

  // The comma expression sets the page and then yields true, which update() passes back to the
  // assertion.
  ASSERT_TRUE(fx.rt.state.update([](StateFields& f) { return f.current_page = "A", true; }));
  EXPECT_EQ(reply(call("POST", "/api/pages/delete", Json{{"page_id", "A"}})),
            (Json{{"success", true}}));
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "main");
  EXPECT_EQ(fx.rt.state.get(&StateFields::page_stack), std::vector<std::string>{"A"});
  EXPECT_EQ(fx.rt.state.get(&StateFields::auto_profiles), Json::object());
  // Deleting the page on show brings main to the deck: one CLR and 15 slots.
  EXPECT_EQ(fx.sent().size(), 16u);
  const Json saved = fx.saved_config();
  EXPECT_FALSE(saved.contains("A"));
  EXPECT_FALSE(saved.contains("B"));
  EXPECT_EQ(saved["_auto_profiles"], Json::object());
}

TEST_F(PageRoutesTest, ClearEmptiesTheCurrentPage) {
  // Keeps hold of the grid from before. Clearing gives the page a new grid and does not empty the
  // old one, so whoever still holds it goes on reading its records, as the title check below
  // shows.
  const GridPtr old_grid = fx.rt.get_current_grid();
  fx.rt.state.set_slot(old_grid, "2", make_record({{"type", "delay"}, {"title", "t"}}));
  EXPECT_EQ(reply(call("POST", "/api/clear")), (Json{{"success", true}}));
  EXPECT_EQ(slot_json("main", "2"), Json::object());
  EXPECT_EQ(fx.rt.state.record_json(fx.rt.state.slot(old_grid, "2"))["title"], "t");
  EXPECT_EQ(fx.saved_config()["main"]["2"], Json::object());
  const auto lines = fx.sent();
  ASSERT_EQ(lines.size(), 16u);
  // The redraw begins with CLR, so slot n is on line n + 1.
  EXPECT_EQ(lines[3], "BTN:2,000000, ");
  const auto events = fx.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "grid_cleared");
  EXPECT_FALSE(events[0].payload.has_value());
}

TEST_F(PageRoutesTest, WipeLeavesOnlyAnEmptyMain) {
  fx.rt.state.set_page("A", make_empty_grid());
  fx.rt.state.set_slot(fx.rt.state.page("main"), "1", make_record({{"type", "url"}}));
  fx.rt.state.update([](StateFields& f) {
    f.current_page = "A";
    f.page_stack = {"main", "gone"};
    f.discord_mute = true;
    f.discord_deafen = true;
    f.discord_authorized = true;
    f.auto_profiles = Json{{"game.exe", "A"}};
  });
  // The wipe removes the token file from the data folder and from the folder above it, so one is
  // planted in each.
  const auto data_token = fx.rt.paths.DATA_DIR / "discord_tokens.json";
  const auto parent_token = fx.rt.paths.DATA_DIR.parent_path() / "discord_tokens.json";
  testing::write_file(data_token, "{}");
  testing::write_file(parent_token, "{}");

  EXPECT_EQ(reply(call("POST", "/api/wipe")), (Json{{"success", true}}));

  EXPECT_EQ(fx.rt.state.page_ids(), std::vector<std::string>{"main"});
  EXPECT_EQ(slot_json("main", "1"), Json::object());
  EXPECT_EQ(fx.rt.state.get(&StateFields::current_page), "main");
  EXPECT_FALSE(std::filesystem::exists(data_token));
  EXPECT_FALSE(std::filesystem::exists(parent_token));
  // Of the fields set above, the current page and the mute and deafen flags are reset; the others
  // are expected to keep their values.
  const StateFields f = fx.rt.state.fields();
  EXPECT_FALSE(f.discord_mute);
  EXPECT_FALSE(f.discord_deafen);
  EXPECT_TRUE(f.discord_authorized);
  EXPECT_EQ(f.page_stack, (std::vector<std::string>{"main", "gone"}));
  EXPECT_EQ(f.auto_profiles, (Json{{"game.exe", "A"}}));
  const Json saved = fx.saved_config();
  EXPECT_FALSE(saved.contains("A"));
  EXPECT_EQ(saved["main"].size(), 15u);

  const auto lines = fx.sent();
  // WIPE comes ahead of the usual redraw: 1 + 1 + 15 lines.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "WIPE");
  EXPECT_EQ(lines[1], "CLR");
  const auto events = fx.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "grid_cleared");
  EXPECT_FALSE(events[0].payload.has_value());
  EXPECT_EQ(events[1].event, "discord_update");
  EXPECT_EQ(*events[1].payload, (Json{{"mute", false}, {"deaf", false}}));

  // Without token files the wipe still succeeds.
  EXPECT_EQ(reply(call("POST", "/api/wipe")), (Json{{"success", true}}));
}

TEST_F(PageRoutesTest, RefreshRedraws) {
  EXPECT_EQ(reply(call("POST", "/api/refresh")), (Json{{"success", true}}));
  const auto lines = fx.sent();
  // CLR and then one line for each of the 15 slots, with nothing changed beforehand.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.front(), "CLR");
}

}  // namespace
}  // namespace tavro
