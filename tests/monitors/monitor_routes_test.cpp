/*
 * Exercises the HTTP handlers for automatic page profiles, running apps and live monitor values
 * without a network: each request is looked up in a route table and its handler is called
 * directly. Replies are compared as JSON, and changes are also checked in the runtime state and in
 * the saved configuration. The handlers and the checks share one runtime, so the steps of a test
 * build on each other. The page routes are registered too, because deleting a page also has to
 * remove the mappings that lead to it.
 */
#include "monitors/monitor_routes.h"

#include <gtest/gtest.h>

#include "json_request.h"
#include "pages/page_routes.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using testing::RuntimeFixture;

// Reports the app list or error that the test puts in apps. The fixture shares the object with the
// routes, so a new value shows in the next call.
struct FakeWindows : platform::AppWindows {
  platform::WindowApps apps;
  platform::ActiveProcess active_window_process() override { return {}; }
  platform::WindowApps running_apps() override { return apps; }
};

class ProfileRoutesTest : public ::testing::Test {
 protected:
  ProfileRoutesTest() {
    register_monitor_routes(routes, fx.rt, windows);
    register_page_routes(routes, fx.deck);
  }

  // A null body sends a request without one. The route must exist and the status must match, 200
  // unless the caller says otherwise; a reply that is not JSON makes the parse throw and fails the
  // test.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
            int status = 200) {
    HttpRequest request = testing::json_request(
        method, path, body.is_null() ? std::nullopt : std::optional<Json>(body));
    HttpHandler handler;
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound) << path;
    const HttpResponse r = handler(request);
    EXPECT_EQ(r.status, status);
    return Json::parse(r.body);
  }
  Json profiles() { return call("GET", "/api/auto_profiles/list")["profiles"]; }

  RuntimeFixture fx;
  RouteTable routes;
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
};

TEST_F(ProfileRoutesTest, MappingsAreAddedReplacedInPlaceSavedAndDeletedExactly) {
  const Json ok = {{"success", true}};
  struct Case {
    Json body;
    Json reply;
  };
  // The cases run in order on the same state. "  Code.exe " is stored trimmed, "code.exe" becomes
  // a separate key, and the fourth case gives the first key a new page. The page is checked before
  // the process, so the case with both empty reports the missing page.
  const Case cases[] = {
      {{{"page", "pg_a"}, {"process", "  Code.exe "}}, ok},
      {{{"page", "pg_b"}, {"process", "firefox"}}, ok},
      {{{"page", "pg_c"}, {"process", "code.exe"}}, ok},  // a key of its own
      {{{"page", "pg_z"}, {"process", "Code.exe"}}, ok},  // replaced where it stands
      {{{"page", "pg_a"}, {"process", " \t "}}, {{"success", false}, {"error", "No process name"}}},
      {{{"process", "x"}}, {{"success", false}, {"error", "No page ID"}}},
      {{{"page", ""}, {"process", ""}}, {{"success", false}, {"error", "No page ID"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(call("POST", "/api/page_process", c.body), c.reply);
  }
  const Json expected = Json::parse(R"({"Code.exe":"pg_z","firefox":"pg_b","code.exe":"pg_c"})");
  // Comparing the dumped text takes in the order of the keys: Code.exe stays first although its
  // page was the last to be set.
  EXPECT_EQ(profiles().dump(), expected.dump());
  EXPECT_EQ(fx.saved_config()["_auto_profiles"].dump(), expected.dump());

  // Deletion matches case exactly, as adding does, so "FIREFOX" leaves the "firefox" entry alone.
  EXPECT_EQ(call("POST", "/api/auto_profiles/delete", {{"process", "FIREFOX"}}),
            (Json{{"success", false}, {"error", "Process not found"}}));
  EXPECT_EQ(call("POST", "/api/auto_profiles/delete", {{"process", "firefox"}}), ok);
  EXPECT_EQ(fx.saved_config()["_auto_profiles"],
            Json::parse(R"({"Code.exe":"pg_z","code.exe":"pg_c"})"));
}

TEST_F(ProfileRoutesTest, ToggleStoresAndSavesTheSwitch) {
  // The number 0 counts as false. The empty body comes right after a case that stored false and
  // must give true, so a missing "enabled" switches on and does not keep the old value.
  const std::pair<Json, bool> cases[] = {
      {{{"enabled", false}}, false}, {{{"enabled", true}}, true}, {{{"enabled", 0}}, false},
      {Json::object(), true},        {{{"other", 1}}, true},
  };
  for (const auto& [body, stored] : cases) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(call("POST", "/api/auto_profiles/toggle", body),
              (Json{{"success", true}, {"enabled", stored}}));
    EXPECT_EQ(fx.rt.state.get(&StateFields::auto_switch_enabled), stored);
    EXPECT_EQ(fx.saved_config()["_auto_switch_enabled"], stored);
  }
}

TEST_F(ProfileRoutesTest, RunningAppsAnswerTheListOrTheReasonThereIsNone) {
  windows->apps = {true, {"alpha", "beta"}, {}};
  EXPECT_EQ(call("GET", "/api/list_running_apps"),
            (Json{{"success", true}, {"apps", {"alpha", "beta"}}}));
  // The reason from the window layer reaches the client word for word, with success false and no
  // "apps" field, while the status is still 200.
  windows->apps = {false, {}, "no X display (DISPLAY is not set)"};
  EXPECT_EQ(call("GET", "/api/list_running_apps"),
            (Json{{"success", false}, {"error", "no X display (DISPLAY is not set)"}}));
}

TEST_F(ProfileRoutesTest, LiveValuesAreTheStateAsItIs) {
  // Sets three fields only; the other values in the reply are the defaults of a fresh state, such
  // as "Spotify" and "Not Playing" when no track is known.
  fx.rt.state.update([](StateFields& f) {
    f.cpu = 37;
    f.temp = "21.4C";
    f.media_source = "app";
  });
  EXPECT_EQ(call("GET", "/api/monitors/live"), (Json{{"success", true},
                                                     {"cpu", 37},
                                                     {"ram", 0},
                                                     {"temp", "21.4C"},
                                                     {"song", "Spotify"},
                                                     {"artist", "Not Playing"},
                                                     {"source", "app"},
                                                     {"sys_mute", false}}));
}

TEST_F(ProfileRoutesTest, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
  // The replacement file cannot be written where a folder of its name stands.
  std::filesystem::create_directories(fx.rt.paths.CONFIG_FILE.string() + ".tmp");
  const Json r = call("POST", "/api/page_process", {{"page", "pg_a"}, {"process", "x"}}, 500);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("Could not save the configuration: ", 0), 0u);
  // The mapping is listed although the save failed: memory is changed first and is not rolled
  // back.
  EXPECT_EQ(profiles(), (Json{{"x", "pg_a"}}));
  // Made again in case the failed save removed the empty folder; if it still stands, the call does
  // nothing.
  std::filesystem::create_directories(fx.rt.paths.CONFIG_FILE.string() + ".tmp");
  EXPECT_EQ(call("POST", "/api/auto_profiles/toggle", {{"enabled", false}}, 500)["success"], false);
}

// The mappings of the deleted page, "a" and "c", lie on both sides of one for "main". Removal must
// therefore go on past the first match and must leave "b" in place.
TEST_F(ProfileRoutesTest, DeletingAPageRemovesItsMappings) {
  fx.rt.state.set_page("pg_w", make_empty_grid());
  call("POST", "/api/page_process", {{"page", "pg_w"}, {"process", "a"}});
  call("POST", "/api/page_process", {{"page", "main"}, {"process", "b"}});
  call("POST", "/api/page_process", {{"page", "pg_w"}, {"process", "c"}});
  EXPECT_EQ(call("POST", "/api/pages/delete", {{"page_id", "pg_w"}})["success"], true);
  EXPECT_EQ(profiles(), (Json{{"b", "main"}}));
}

}  // namespace
}  // namespace tavro
