/*
 * Exercises ConfigStore, DeckState and path resolution on real files in temporary folders. A load
 * fills the settings into the state it is given but returns the pages, so a test that wants both
 * calls replace_pages with the result before it saves or reads them. A save turns the whole state
 * into text, writes it and moves it over config.json. The tests compare file bytes as well as
 * parsed values, because layout, key order and escapes are part of what is kept. The path tests
 * build small install trees and check which folders follow from them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/config.h"
#include "core/paths.h"
#include "test_support.h"

namespace tavro {
namespace {
using tavro::testing::LogCapture;
using tavro::testing::read_file;
using tavro::testing::TempDir;
using tavro::testing::write_file;
namespace fs = std::filesystem;

// The two folders must stay declared before paths: members are initialised in order, and paths is
// built from both.
struct ConfigFixture : ::testing::Test {
  TempDir base, data;
  Paths paths = Paths::with(base.path(), data.path());

  // Each call makes its own ConfigStore, so nothing can carry over from an earlier load except
  // what is on disk or in s.
  PageMap load(DeckState& s) { return ConfigStore(paths).load_config(s); }
};

// The expected bytes for an untouched state: four-space indents, slots "0" to "14" and the
// settings in saving order. The comma test i < 14 leaves the last of the fifteen slots without
// one, and the text ends at the brace with no newline.
std::string fresh_text() {
  std::string t = "{\n    \"main\": {\n";
  for (int i = 0; i < 15; ++i) {
    t += "        \"" + std::to_string(i) + "\": {}" + (i < 14 ? ",\n" : "\n");
  }
  t += "    },\n"
       "    \"_auto_profiles\": {},\n"
       "    \"_sound_device\": \"default\",\n"
       "    \"_secondary_sound_device\": \"none\",\n"
       "    \"_mic_in_id\": -1,\n"
       "    \"_virtual_out_id\": -1,\n"
       "    \"_mic_passthrough\": false,\n"
       "    \"_master_volume\": 100,\n"
       "    \"_auto_switch_enabled\": true,\n"
       "    \"_hold_ms\": 500,\n"
       "    \"_double_tap_ms\": 300,\n"
       "    \"_brightness\": 100,\n"
       "    \"_idle_seconds\": 600,\n"
       "    \"_page_names\": {}\n"
       "}";
  return t;
}

// With neither config.json nor default_config.json present, the load must still give a full grid,
// and only the save may create the file.
TEST_F(ConfigFixture, FreshStartWithoutDefaultsSavesTheDocumentedText) {
  LogCapture log;
  DeckState s;
  ConfigStore store(paths);
  s.replace_pages(store.load_config(s));
  EXPECT_FALSE(fs::exists(paths.CONFIG_FILE));  // nothing written by the load
  store.save_config(s);
  EXPECT_EQ(read_file(paths.CONFIG_FILE), fresh_text());
  EXPECT_TRUE(log.contains("[CONFIG] Saved successfully to " + paths.CONFIG_FILE.string()));
  // The save goes through a ".tmp" neighbour, which must be gone once it has succeeded.
  EXPECT_FALSE(fs::exists(paths.CONFIG_FILE.string() + ".tmp"));
}

TEST_F(ConfigFixture, NonAsciiRoundTripsAsEscapes) {
  DeckState s;
  ConfigStore store(paths);
  // The emoji is U+1F600, above U+FFFF, so its JSON escape needs the surrogate pair d83d de00. DEL
  // is plain ASCII: the text searched for below stops just before it, so its written form is left
  // open and only the round trip covers it.
  const std::string title = "P\xC5\x99\xC3\xAD \xF0\x9F\x98\x80 \x7f";  // ř í 😀 DEL
  s.set_slot(s.get_current_grid(), "0", make_record(Json{{"title", title}}));
  store.save_config(s);
  std::string text = read_file(paths.CONFIG_FILE);
  EXPECT_NE(text.find(R"("title": "P\u0159\u00ed \ud83d\ude00 )"), std::string::npos) << text;
  // The loop variable must be unsigned: where char is signed, a byte such as 0xC5 would be
  // negative and pass the comparison.
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  DeckState back;
  back.replace_pages(store.load_config(back));
  EXPECT_EQ(back.record_field(back.slot(back.page("main"), "0"), "title"), title);
}

// Slot "99" lies outside the fifteen of a fresh grid and "extra" holds a nested object; comparing
// the whole grid as JSON shows that neither is filtered out on the way to disk and back.
TEST_F(ConfigFixture, UnknownFieldsAndKeysSurvive) {
  DeckState s;
  ConfigStore store(paths);
  GridPtr g = s.get_current_grid();
  s.set_slot(g, "2", make_record(Json{{"type", "url"}, {"extra", {{"a", 1}}}}));
  s.set_slot(g, "99", make_record(Json{{"type", "clock"}}));
  store.save_config(s);
  DeckState back;
  back.replace_pages(store.load_config(back));
  EXPECT_EQ(back.grid_json(back.page("main")), s.grid_json(g));
}

// Each malformed or legacy file: what the load gives and logs.
TEST_F(ConfigFixture, LoadCases) {
  // main_slots tells the outcomes apart: 15 means the load fell back to a fresh grid, a smaller
  // number means the slots came from the file and were not padded.
  struct Case {
    const char* name;
    std::string file;        // config.json content
    std::string expect_log;  // a line that must be logged (prefix)
    std::vector<std::string> pages;
    size_t main_slots;
    int master_volume;
  };
  // A file without a "main" key is read as one bare grid, its top-level keys becoming slots. So
  // {"a": ..., "b": ...} gives a single page "main" with two slots, not two pages, and in the
  // legacy row "_master_volume" is taken as a setting and not counted as a slot.
  const std::vector<Case> cases = {
      {"legacy",
       R"({"0": {"type": "url"}, "5": {}, "_master_volume": 80})",
       "[DEBUG] load_config success. MicIn=-1, VirtOut=-1, Dev=default",
       {"main"},
       2,
       80},
      {"pages without main",
       R"({"a": {"0": {}}, "b": {}})",
       "[DEBUG] load_config: Raw data keys: ['a', 'b']",
       {"main"},
       2,
       100},
      {"current form",
       R"({"main": {"0": {}}, "x": {}, "_sound_device": 3})",
       "[DEBUG] load_config success. MicIn=-1, VirtOut=-1, Dev=3",
       {"main", "x"},
       1,
       100},
      {"not json", "{nope", "[DEBUG] load_config ERROR: ", {"main"}, 15, 100},
      {"empty file", "", "[DEBUG] load_config ERROR: ", {"main"}, 15, 100},
      {"array", "[1, 2]", "[DEBUG] load_config ERROR: ", {"main"}, 15, 100},
      {"string", "\"main\"", "[DEBUG] load_config ERROR: ", {"main"}, 15, 100},
      {"truncated", R"({"main": {"0": {"ty)", "[DEBUG] load_config ERROR: ", {"main"}, 15, 100},
      {"bad utf8",
       "{\"main\": {\"0\": {\"title\": \"\xff\"}}}",
       "[DEBUG] load_config ERROR: ",
       {"main"},
       15,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths.CONFIG_FILE, c.file);
    LogCapture log;
    // A new state for each row, so that the volume of 80 from the legacy row cannot show up in a
    // later one.
    DeckState s;
    PageMap pages = load(s);
    EXPECT_TRUE(log.contains_prefix(c.expect_log));
    std::vector<std::string> ids;
    for (auto& p : pages) ids.push_back(p.first);
    EXPECT_EQ(ids, c.pages);
    EXPECT_EQ(pages["main"]->slots.size(), c.main_slots);
    EXPECT_EQ(s.get(&StateFields::master_volume), c.master_volume);
    EXPECT_EQ(read_file(paths.CONFIG_FILE), c.file);  // the load never writes
  }
}

// The path exists, so this takes the read-error route and not the one for a missing file that
// looks for defaults.
TEST_F(ConfigFixture, UnreadableFileFallsBack) {
  fs::create_directories(paths.CONFIG_FILE);  // exists, cannot be read as a file
  LogCapture log;
  DeckState s;
  PageMap pages = load(s);
  EXPECT_TRUE(log.contains_prefix("[DEBUG] load_config ERROR: "));
  EXPECT_EQ(pages.size(), 1u);
}

TEST_F(ConfigFixture, LegacyFileIsSavedInTheCurrentForm) {
  write_file(paths.CONFIG_FILE, R"({"3": {"type": "url"}, "_master_volume": 80})");
  DeckState s;
  ConfigStore store(paths);
  s.replace_pages(store.load_config(s));
  store.save_config(s);
  Json saved = Json::parse(read_file(paths.CONFIG_FILE));
  EXPECT_EQ(saved["main"]["3"]["type"], "url");
  EXPECT_EQ(saved["_master_volume"], 80);
  // In sorted order the settings would come first, since '_' sorts before 'm'; "main" in front
  // shows that the document keeps its saving order.
  EXPECT_EQ(saved.begin().key(), "main");
  EXPECT_EQ(saved.size(), 14u);  // "main" and the thirteen settings
}

TEST_F(ConfigFixture, DefaultConfigIsCopiedByteForByte) {
  // The one-line layout, the break before "_master_volume" and the final newline differ from what
  // a save writes, so a copy made by parsing and writing again would fail the comparison.
  const std::string defaults =
      "{\"main\": {\"0\": {\"type\": \"clock\"}}, \"other\": {},\n \"_master_volume\": 7}\n";
  write_file(paths.BASE_DIR / "default_config.json", defaults);
  // Whole seconds: some file systems keep no finer times.
  auto when = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                       std::chrono::hours(48));
  // A time two days back makes the check below meaningful: a copy stamped with the present would
  // not match it.
  fs::last_write_time(paths.BASE_DIR / "default_config.json", when);
  LogCapture log;
  DeckState s;
  PageMap pages = load(s);
  EXPECT_TRUE(log.contains("[DEBUG] load_config: File not found. Attempting to load defaults..."));
  EXPECT_FALSE(log.contains_prefix("[DEBUG] load_config success"));
  EXPECT_EQ(read_file(paths.CONFIG_FILE), defaults);
  EXPECT_EQ(fs::last_write_time(paths.CONFIG_FILE), when);
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_EQ(s.get(&StateFields::master_volume), 7);
}

// "[]" is valid JSON but no object. The copy is made before the content is judged, so it stays in
// place although the load falls back to one fresh page.
TEST_F(ConfigFixture, BrokenDefaultConfigFallsBackAndKeepsTheCopy) {
  write_file(paths.BASE_DIR / "default_config.json", "[]");
  LogCapture log;
  DeckState s;
  PageMap pages = load(s);
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Failed to load default_config.json: "));
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(read_file(paths.CONFIG_FILE), "[]");
}

TEST_F(ConfigFixture, FailedSaveKeepsTheOldFileAndNoTemp) {
  struct Case {
    const char* name;
    ConfigFileOps ops;
  };
  // Each row replaces one operation and keeps the real other one, so exactly one step of the save
  // fails. An operation reports failure by returning its error text.
  auto real = ConfigFileOps::platform_default();
  const std::vector<Case> cases = {
      {"write refused",
       {[](const fs::path& p, std::string_view) {
          // Leaves half a file behind before refusing, as a full disk can; the save has to remove
          // it itself.
          write_file(p, "partial");
          return std::string("[Errno 28] No space left on device");
        },
        real.replace_file}},
      {"rename refused",
       {real.write_file_synced,
        [](const fs::path&, const fs::path&) {
          return std::string("[Errno 13] Permission denied");
        }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths.CONFIG_FILE, "{\"main\": {}}");
    LogCapture log;
    DeckState s;
    ConfigStore(paths, c.ops).save_config(s);
    EXPECT_EQ(read_file(paths.CONFIG_FILE), "{\"main\": {}}");
    EXPECT_FALSE(fs::exists(paths.CONFIG_FILE.string() + ".tmp"));
    EXPECT_TRUE(log.contains_prefix("[ERROR] save_config FAILED: [Errno"));
  }
}

// Each thread changes its own slot and saves at once. If one save took its text, a second thread
// then changed and saved, and the first wrote last, the file would miss the second change; the
// final comparison catches that.
TEST_F(ConfigFixture, ConcurrentSavesEndWithTheLastState) {
  DeckState s;
  ConfigStore store(paths);
  GridPtr g = s.get_current_grid();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be references
    // since the threads are joined before those objects end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        s.set_slot(g, std::to_string(t), make_record(Json{{"title", std::to_string(i)}}));
        store.save_config(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_file(paths.CONFIG_FILE), config_text(s.config_document()));
}

TEST(Paths, Resolution) {
  TempDir root;
  fs::path bin = root / "prefix" / "bin";
  fs::create_directories(bin);
  fs::create_directories(root / "prefix" / "share" / "tavro" / "templates");
  fs::path exe = bin / "tavro";
  fs::path appdata = root / "appdata";

  // The share/tavro folder next to bin makes this a packaged layout: resources come from there,
  // while data goes to a "Tavro" folder inside the given application data folder.
  Paths p = resolve_paths({exe, appdata});
  EXPECT_TRUE(p.packaged);
  EXPECT_EQ(p.BASE_DIR, root / "prefix" / "share" / "tavro");
  EXPECT_EQ(p.DATA_DIR, appdata / "Tavro");
  EXPECT_EQ(p.UPLOAD_FOLDER, appdata / "Tavro" / "uploads");
  EXPECT_EQ(p.STARTUP_DIR, bin);
  EXPECT_EQ(p.executable_name, "tavro");

  // Without an application data folder the data stays beside the executable.
  EXPECT_EQ(resolve_paths({exe, std::nullopt}).DATA_DIR, bin);

  // A config.json beside the executable wins over the application data folder, and uploads, sounds
  // and the rest follow DATA_DIR.
  write_file(bin / "config.json", "{}");
  p = resolve_paths({exe, appdata});
  EXPECT_EQ(p.DATA_DIR, bin);
  EXPECT_EQ(p.SOUNDS_FOLDER, bin / "sounds");

  // A run from the build tree: everything beside the executable.
  fs::path tree = root / "build";
  fs::create_directories(tree);
  p = resolve_paths({tree / "tavro", appdata});
  EXPECT_FALSE(p.packaged);
  EXPECT_EQ(p.BASE_DIR, tree);
  EXPECT_EQ(p.DATA_DIR, tree);

  // An empty string means success. Neither "a" nor "b" exists yet, so missing parents must be made
  // too.
  EXPECT_EQ(create_data_folders(Paths::with(tree, root / "a" / "b")), "");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "sounds"));
}

// The install kind comes from the resource folder's "installed_as"; a build tree, or an
// installed tree without that file (cmake --install, scripts/run), is a development build.
TEST(Paths, InstallKind) {
  TempDir root;
  const fs::path bin = root / "prefix" / "bin";
  const fs::path share = root / "prefix" / "share" / "tavro";
  fs::create_directories(bin);
  fs::create_directories(share / "templates");
  struct Case {
    const char* marker;  // nullptr: no file
    InstallKind kind;
  };
  // The trailing newline in "package\n" is ignored, and unknown text counts the same as no file.
  const Case cases[] = {{nullptr, InstallKind::kDevelopment},
                        {"package\n", InstallKind::kPackage},
                        {"portable", InstallKind::kPortable},
                        {"somewhere else\n", InstallKind::kDevelopment}};
  for (const Case& c : cases) {
    // Clears the marker of the row before; removing a file that does not exist is no error here.
    fs::remove(share / "installed_as");
    if (c.marker) write_file(share / "installed_as", c.marker);
    EXPECT_EQ(resolve_paths({bin / "tavro", root / "appdata"}).install, c.kind)
        << (c.marker ? c.marker : "no file");
  }
  // A build tree holding such a file is still one.
  write_file(root / "installed_as", "package");
  EXPECT_EQ(resolve_paths({root / "tavro", root / "appdata"}).install, InstallKind::kDevelopment);
}

}  // namespace
}  // namespace tavro
