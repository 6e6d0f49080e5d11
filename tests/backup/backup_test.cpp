// Backups, restore, export and import through the routes, as the server calls them, with the
// deck's queued lines and the UI events recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "backup/backup_routes.h"
#include "backup/backup_subsystem.h"
#include "core/backups.h"
#include "http/route_table.h"
#include "image_bytes.h"
#include "image_test_support.h"
#include "json_request.h"
#include "pages/page_routes.h"
#include "platform/sound_file.h"
#include "platform/zip_archive.h"
#include "zip_writer.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::ImageRuntime;
using testing::read_file;
using testing::write_file;
using testing::ZipFixtureEntry;

// Used in the content-type header and in the body, which must agree for the form to be read. In
// the body each delimiter has two more dashes in front, and the last one two behind.
const std::string kBoundary = "----backupBoundary";

// An empty mode or a false preview leaves the field out altogether instead of sending an empty
// one, so tests can see what the route does by default.
std::string form(const std::string& archive, const std::string& mode, bool preview) {
  std::string b = "--" + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\n" +
                  archive + "\r\n";
  if (!mode.empty()) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\n" + mode +
         "\r\n";
  }
  if (preview) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"preview\"\r\n\r\n1\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// A 120 x 120 face in one colour.
std::string face_png(uint8_t r, uint8_t g, uint8_t b) {
  // Four bytes a pixel with full opacity, 57600 bytes in all.
  std::vector<uint8_t> px;
  for (int i = 0; i < 120 * 120; ++i) px.insert(px.end(), {r, g, b, 255});
  return testing::rgba_png(120, 120, px);
}

void write_sound(const fs::path& file) {
  // A tenth of a second of mono sound at a constant level: 4410 samples at 44100 Hz. It is a real
  // WAV file because an import checks that sounds can be read.
  std::vector<float> samples(4410, 0.25f);
  std::string error;
  ASSERT_TRUE(platform::write_wav_pcm16(file, samples, 1, 44100, &error)) << error;
}

// Runs the page and backup routes on one deck, so an edit made through one can be undone through
// the other. env_ comes first among the members and so outlives the routes that refer to its deck.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    register_page_routes(routes_, deck());
    register_backup_routes(routes_, deck(), installing_);
    // The backups read now_ each time they ask for the time, so a test moves the clock by changing
    // the member and never has to sleep.
    rt().config.backups().set_clock([this] { return now_; });
  }

  Runtime& rt() { return *env_.rt; }
  Deck& deck() { return *env_.deck; }

  HttpResponse call(HttpRequest request) {
    HttpHandler handler;
    EXPECT_EQ(routes_.find(request, &handler), RouteTable::Match::kFound) << request.path;
    return handler(request);
  }
  Json post(const std::string& path, const Json& body) {
    return Json::parse(call(testing::json_request("POST", path, body)).body);
  }
  Json get(const std::string& path) {
    return Json::parse(call(testing::json_request("GET", path)).body);
  }
  // The query is given as it would stand after the question mark; an empty one exports everything.
  HttpResponse export_archive(const std::string& query = "") {
    HttpRequest r = testing::json_request("GET", "/api/export");
    r.query = query;
    return call(r);
  }
  // Without a mode the import replaces the configuration. With preview it only reports what it
  // would do.
  Json import(const std::string& archive, const std::string& mode = "", bool preview = false) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/import";
    r.headers["content-type"] = "multipart/form-data; boundary=" + kBoundary;
    r.body = form(archive, mode, preview);
    return Json::parse(call(r).body);
  }
  // The request names a slot but no page: the edit goes to the page currently shown.
  Json edit(int slot, const Json& record) {
    return post("/api/update", Json{{"id", slot}, {"payload", record}});
  }
  // Empties the queue without waiting. Called for its effect alone, it discards what earlier steps
  // sent, so the next call returns only newer lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto e = deck().queue().pop_for(std::chrono::milliseconds(0))) out.push_back(e->line);
    return out;
  }
  // Sorted, as a directory is listed in no particular order. The error code makes a missing folder
  // give an empty list instead of an exception. Subfolders appear by name, but their contents do
  // not.
  std::vector<std::string> files(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ImageRuntime env_;
  RouteTable routes_;
  Mutex installing_;
  // A fixed start at 08:00:00 UTC, which the expected times in the tests are counted from.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days(std::chrono::year{2026} / 12 / 18) + std::chrono::hours(8);
};

TEST_F(BackupTest, EditsInAMinuteMakeOneBackupAndARestoreBringsTheGridBack) {
  ASSERT_EQ(edit(0, {{"type", "delay"}, {"title", "ONE"}})["success"], true);
  EXPECT_TRUE(rt().config.backups().list().empty());  // nothing was saved before it
  // Ten edits from 08:00:05 to 08:00:50. The first saves the grid as it was before it, and the
  // other nine fall within the same minute and add no backup.
  for (int i = 1; i <= 10; ++i) {
    now_ += std::chrono::seconds(5);
    ASSERT_EQ(edit(i, {{"type", "url"}, {"title", "E" + std::to_string(i)}})["success"], true);
  }
  Json listed = get("/api/backups");
  ASSERT_EQ(listed["backups"].size(), 1u);
  EXPECT_EQ(listed["backups"][0]["reason"], "edit");
  EXPECT_EQ(listed["backups"][0]["time"], "2026-12-18T08:00:05.000Z");
  // This backup holds the grid with only slot 0 filled, from before slot 1 was edited.
  const std::string before_edits = listed["backups"][0]["name"];

  // Now 08:01:51, which is 106 s after the first backup, so this edit makes a second one.
  now_ += std::chrono::seconds(61);
  edit(11, {{"type", "url"}, {"title", "LATE"}});
  ASSERT_EQ(get("/api/backups")["backups"].size(), 2u);

  // Drops the lines of the edits, so the first line read below is the first one the restore sent.
  lines();
  ASSERT_EQ(post("/api/backups/restore", {{"name", before_edits}}), (Json{{"success", true}}));
  const Json saved = Json::parse(read_file(rt().paths.CONFIG_FILE));
  EXPECT_EQ(saved["main"]["0"]["title"], "ONE");
  // Slot 1 was empty in the backup, and the restore must empty it again rather than merge the two
  // grids.
  EXPECT_EQ(saved["main"]["1"], Json::object());
  const std::vector<std::string> sent = lines();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "CLR");
  EXPECT_THAT(sent, ::testing::Contains("BTN:0,141b29,ONE"));
  // Empty slots are sent as well, black with a blank title.
  EXPECT_THAT(sent, ::testing::Contains("BTN:1,000000, "));
  EXPECT_EQ(env_.sink->named("page_changed").size(), 1u);
  // The grid the restore replaced is itself a backup.
  listed = get("/api/backups");
  // Two from the edits and one from the restore, newest first.
  ASSERT_EQ(listed["backups"].size(), 3u);
  EXPECT_EQ(listed["backups"][0]["reason"], "restore");

  // A path out of the folder, a file that is no backup and a value that is not even a string all
  // get the same answer.
  for (const Json& name : {Json("../config.json"), Json("config.json"), Json(3)}) {
    EXPECT_EQ(post("/api/backups/restore", {{"name", name}})["error"], "No such backup");
  }
}

TEST_F(BackupTest, KeepsTheNewestFiftyAndAlwaysBacksUpBeforeAWipe) {
  // Each edit comes 61 s after the last, so each one after the first makes a backup: 54 in all.
  // The first has no saved configuration to keep.
  for (int i = 0; i < 55; ++i) {
    now_ += std::chrono::seconds(61);
    // Fifteen slots used in turn. The last edit, i = 54, falls on slot 9 because 54 % 15 = 9.
    edit(i % 15, {{"type", "url"}, {"title", "T" + std::to_string(i)}});
  }
  std::vector<BackupInfo> kept = rt().config.backups().list();
  ASSERT_EQ(kept.size(), BackupStore::kKept);
  // Of the 54 backups those for i = 1 to 4 are dropped. The oldest one kept is from i = 5, made
  // after six steps of 61 s: 366 s past eight, or 08:06:06.
  EXPECT_EQ(kept.back().time, "2026-12-18T08:06:06.000Z");  // the first four are gone
  // One second after the last backup an edit would make none, but the wipe must, and the oldest
  // backup makes room for it.
  now_ += std::chrono::seconds(1);
  ASSERT_EQ(post("/api/wipe", Json::object())["success"], true);
  kept = rt().config.backups().list();
  EXPECT_EQ(kept.size(), BackupStore::kKept);
  EXPECT_EQ(kept.front().reason, "wipe");
  // The backup holds the grid from before the wipe, including the last edit.
  EXPECT_EQ(Json::parse(read_file(rt().paths.DATA_DIR / "backups" /
                                  kept.front().name))["main"]["9"]["title"],
            "T54");
}

TEST_F(BackupTest, StartRemovesWhatAnArchiveCutShortLeftBehind) {
  const fs::path data = rt().paths.DATA_DIR;
  // Leftovers carry twelve hexadecimal digits after "import-" or "export-", either as a folder or
  // as a .zip.tmp file.
  fs::create_directories(data / "import-0a1b2c3d4e5f");
  write_file(data / "import-0a1b2c3d4e5f" / "3_config.json", "{}");
  write_file(data / "import-0a1b2c3d4e5f.zip.tmp", "PK");
  write_file(data / "export-0a1b2c3d4e5f.zip.tmp", "PK");
  // This file and the folder below share the prefix but not the digits. They belong to the user
  // and must survive.
  write_file(data / "export-notes.txt", "mine");
  fs::create_directories(data / "import-mine");
  // Listed after all the files are laid out, so the expected list also covers whatever else the
  // data folder holds.
  const auto before = files(data);
  BackupSubsystem(deck()).start();
  std::vector<std::string> expected;
  for (const std::string& name : before) {
    if (!name.starts_with("import-0a1b") && !name.starts_with("export-0a1b"))
      expected.push_back(name);
  }
  // Comparing the full listing catches both a leftover that stayed and a file removed by mistake.
  EXPECT_EQ(files(data), expected);
  EXPECT_TRUE(fs::exists(data / "export-notes.txt"));
}

// A configuration with a folder, an uploaded image, a default image and a sound.
class ArchiveTest : public BackupTest {
 protected:
  void SetUp() override {
    write_file(rt().paths.UPLOAD_FOLDER / "0123456789abcdef.png", face_png(200, 40, 40));
    write_sound(rt().paths.SOUNDS_FOLDER / "0123abcd_horn.wav");
    write_file(rt().paths.UPLOAD_FOLDER / "fedcba9876543210.png", face_png(1, 2, 3));  // unused
    edit(0, {{"type", "folder"}, {"value", "folder_abc123"}, {"title", "MORE"}});
    // Slot 0 of the main page links to the first of these pages; nothing links to the second. The
    // export of a single page depends on that difference.
    rt().state.set_page("folder_abc123", make_empty_grid());
    rt().state.set_page("pg_other_1234", make_empty_grid());
    edit(1, {{"type", "url"}, {"image", "0123456789abcdef.png"}});
    edit(2, {{"type", "soundboard"}, {"value", "0123abcd_horn.wav"}, {"image", "def_play.png"}});
    // edit() works on the current page, so the deck goes into the folder to give it a "back" key
    // and then returns to main.
    post("/api/pages/switch", {{"page_id", "folder_abc123"}});
    edit(4, {{"type", "back"}, {"title", "BACK"}});
    post("/api/pages/switch", {{"page_id", "main"}});
    // Discards what the preparation sent to the deck.
    lines();
  }

  // Reads an exported archive with the platform's own ZIP reader and returns contents by entry
  // name. Each entry is unpacked over the same scratch file, so it is read before the next one
  // replaces it.
  std::map<std::string, std::string> entries(const std::string& zip) {
    const fs::path file = env_.dir / "read.zip";
    write_file(file, zip);
    std::string error;
    auto archive = platform::open_zip_archive(file, &error);
    EXPECT_TRUE(archive) << error;
    std::map<std::string, std::string> out;
    if (!archive) return out;
    for (size_t i = 0; i < archive->entries().size(); ++i) {
      const fs::path to = env_.dir / "entry";
      EXPECT_EQ(archive->extract(i, to), "");
      out[archive->entries()[i].name] = read_file(to);
    }
    return out;
  }
};

TEST_F(ArchiveTest, RoundTripThroughAWipeGivesTheSameConfiguration) {
  // Kept as raw text: the round trip must give back the same bytes, not merely equal JSON.
  const std::string config_before = read_file(rt().paths.CONFIG_FILE);
  const std::string sound_before = read_file(rt().paths.SOUNDS_FOLDER / "0123abcd_horn.wav");
  const HttpResponse exported = export_archive();
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.content_type, "application/zip");
  ASSERT_EQ(exported.headers.size(), 1u);
  // The date in the file name comes from the system clock, not from the test's now_.
  EXPECT_EQ(exported.headers[0].second,
            "attachment; filename=\"tavro-backup-" +
                utc_text(std::chrono::system_clock::now()).substr(0, 10) + ".zip\"");
  const auto inside = entries(exported.body);
  std::set<std::string> names;
  for (const auto& [name, data] : inside) names.insert(name);
  // The upload that no key uses is left out, and so is def_play.png, the default image on slot 2.
  EXPECT_EQ(names,
            (std::set<std::string>{"config.json", "manifest.json", "images/0123456789abcdef.png",
                                   "sounds/0123abcd_horn.wav"}));
  const Json manifest = Json::parse(inside.at("manifest.json"));
  EXPECT_EQ(manifest["pages"], 3);
  EXPECT_EQ(manifest["images"], 1);
  EXPECT_EQ(manifest["sounds"], 1);
  EXPECT_EQ(inside.at("config.json"), config_before);

  // Emptying the grid and deleting both files means that whatever is there after the import came
  // out of the archive.
  ASSERT_EQ(post("/api/wipe", Json::object())["success"], true);
  fs::remove(rt().paths.UPLOAD_FOLDER / "0123456789abcdef.png");
  fs::remove(rt().paths.SOUNDS_FOLDER / "0123abcd_horn.wav");
  lines();

  // Gives the import's backup a later time than the wipe's, so it is first in the list at the end.
  now_ += std::chrono::seconds(1);
  const Json preview = import(exported.body, "", true);
  ASSERT_EQ(preview["success"], true) << preview;
  // The wipe left only the main page, so that one counts as replaced and the other two as added.
  EXPECT_EQ(preview["pages_added"], (Json{"folder_abc123", "pg_other_1234"}));
  EXPECT_EQ(preview["pages_replaced"], Json{"main"});
  EXPECT_EQ(preview["images"], Json{"0123456789abcdef.png"});
  EXPECT_FALSE(fs::exists(rt().paths.UPLOAD_FOLDER / "0123456789abcdef.png"));  // only checked

  const Json done = import(exported.body);
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(read_file(rt().paths.CONFIG_FILE), config_before);
  EXPECT_EQ(read_file(rt().paths.SOUNDS_FOLDER / "0123abcd_horn.wav"), sound_before);
  EXPECT_TRUE(fs::exists(rt().paths.UPLOAD_FOLDER / "0123456789abcdef.png"));
  const std::vector<std::string> sent = lines();
  // The deck is told the image by its file name without the extension, with the key's colour and a
  // blank title.
  EXPECT_THAT(sent, ::testing::Contains("BTN_IMG:1,141b29,0123456789abcdef, "));
  EXPECT_EQ(rt().config.backups().list().front().reason, "import");
}

TEST_F(ArchiveTest, OnePageAddedBesideTheOthersIsRenamedAndKeepsItsFolder) {
  const HttpResponse exported = export_archive("page=main");
  ASSERT_EQ(exported.status, 200);
  const Json config = Json::parse(entries(exported.body).at("config.json"));
  std::vector<std::string> ids;
  for (const auto& [id, grid] : config.items()) ids.push_back(id);
  // The export follows the folder link on slot 0 and takes that page along. The comparison
  // includes the order, with the requested page first.
  EXPECT_EQ(ids, (std::vector<std::string>{"main", "folder_abc123"}));  // not pg_other_1234
  EXPECT_EQ(export_archive("page=nope").status, 404);

  // Both ids in the archive already exist here, so both must be renamed.
  const Json added = import(exported.body, "add");
  ASSERT_EQ(added["success"], true) << added;
  const std::string new_main = added["pages_renamed"]["main"];
  const std::string new_folder = added["pages_renamed"]["folder_abc123"];
  EXPECT_TRUE(new_main.starts_with("pg_main_")) << new_main;
  // "folder_" and six more characters make 13, the same form as folder_abc123.
  EXPECT_TRUE(new_folder.starts_with("folder_") && new_folder.size() == 13) << new_folder;
  const Json saved = Json::parse(read_file(rt().paths.CONFIG_FILE));
  // The link inside the added page must follow the renaming. Otherwise its key would open the old
  // folder instead of the added copy.
  EXPECT_EQ(saved[new_main]["0"]["value"], new_folder);
  EXPECT_EQ(saved[new_folder]["4"]["type"], "back");
  EXPECT_EQ(saved["main"]["0"]["value"], "folder_abc123");  // the page already there is kept
  EXPECT_TRUE(saved.contains("pg_other_1234"));
  // An unknown mode is refused rather than taken for one of the two.
  EXPECT_EQ(import(exported.body, "merge")["error"], "Unknown mode (replace or add)");
}

TEST_F(ArchiveTest, HostileArchivesAreRefusedWithNothingChanged) {
  // A valid configuration whose title appears nowhere else, so if a refused archive were applied
  // the saved file would differ.
  const std::string config = R"({"main": {"0": {"type": "url", "title": "NEW"}}})";
  const ZipFixtureEntry good_config{"config.json", config};
  struct Case {
    const char* what;
    std::vector<ZipFixtureEntry> entries;
    const char* refusal;  // part of the answer's error
  };
  ZipFixtureEntry link{"images/0123456789abcdee.png", "/etc/passwd"};
  link.symlink = true;
  // The declared 1000 bytes pass any check of the declared size, so the limit must also hold while
  // the data is being unpacked. Trusting the number would write 2 GiB.
  ZipFixtureEntry lying{"images/0123456789abcdee.png", ""};
  lying.deflated = testing::deflated_zeros(2048);  // 2 GiB
  lying.declared_size = 1000;
  // This one states its size truthfully: 65 MiB, just above the limit of 64.
  ZipFixtureEntry bomb{"sounds/big.wav", ""};
  bomb.deflated = testing::deflated_zeros(65);
  bomb.declared_size = 65u << 20;
  // Where the fault is in another entry, it comes with a good configuration, so nothing else can
  // be the reason for the refusal. Where the fault is in the configuration, that is the only
  // entry. Slot 15 is the first number past the grid, which runs from 0 to 14.
  const Case cases[] = {
      {"climbing", {good_config, {"images/../../x.png", "x"}}, "outside its folder"},
      {"absolute", {good_config, {"/tmp/x.png", "x"}}, "outside its folder"},
      {"drive", {good_config, {"C:\\x.png", "x"}}, "outside its folder"},
      {"link", {good_config, link}, "a link"},
      {"lying size", {good_config, lying}, "images/0123456789abcdee.png"},
      {"bomb", {good_config, bomb}, "sounds/big.wav is larger than 64 MiB"},
      {"stray file", {good_config, {"notes.txt", "x"}}, "unexpected file: notes.txt"},
      {"no config", {{"manifest.json", "{}"}}, "no config.json"},
      {"not json", {{"config.json", "{main"}}, "config.json is not JSON"},
      {"bad colour", {{"config.json", R"({"main": {"3": {"color": "red"}}})"}}, "Invalid color"},
      {"bad slot", {{"config.json", R"({"main": {"15": {}}})"}}, "slot '15'"},
      {"bad image name",
       {{"config.json", R"({"main": {"3": {"image": "../x.png"}}})"}},
       "Invalid image"},
      {"grid not object", {{"config.json", R"({"main": [1]})"}}, "is not a grid"},
      {"not an image",
       {good_config, {"images/0123456789abcdee.png", "GIF89a nonsense"}},
       "is not an image"},
      {"not a sound", {good_config, {"sounds/horn.wav", "RIFF nonsense"}}, "is not a sound"},
  };
  // Taken once before the loop and compared once after it, so a trace left by any of the archives
  // shows up.
  const std::string config_before = read_file(rt().paths.CONFIG_FILE);
  const auto uploads_before = files(rt().paths.UPLOAD_FOLDER);
  const auto sounds_before = files(rt().paths.SOUNDS_FOLDER);
  const auto data_before = files(rt().paths.DATA_DIR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither mode nor preview is sent, so each archive asks for a real replacement, the import
    // that could do the most damage.
    const Json r = import(testing::zip_bytes(c.entries));
    EXPECT_EQ(r["success"], false);
    EXPECT_NE(r.value("error", "").find(c.refusal), std::string::npos) << r;
  }
  // Sent as plain text, since zip_bytes can only make archives that open.
  EXPECT_NE(import("PK not a zip")["error"].get<std::string>().find("not a backup archive"),
            std::string::npos);
  EXPECT_EQ(read_file(rt().paths.CONFIG_FILE), config_before);
  EXPECT_EQ(files(rt().paths.UPLOAD_FOLDER), uploads_before);
  EXPECT_EQ(files(rt().paths.SOUNDS_FOLDER), sounds_before);
  EXPECT_EQ(files(rt().paths.DATA_DIR), data_before);  // no temporary file left, no backup
  // The deck hears nothing either: a refused import must not redraw its keys.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace tavro
