// The audio page's routes through the route table, over a fake audio host: routing and
// settings values, uploads (also hostile ones), the sound list, refused recordings, and the
// pure parts (stored names, the test tone). A request over the server's body limit goes
// through a real server on a loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cmath>
#include <numbers>
#include <regex>
#include <set>

#include "../server/server_test_support.h"
#include "audio/audio_subsystem.h"
#include "audio/sound_tools.h"
#include "fake_audio_host.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
// Exercises the audio handlers without a network: the fixture lets AudioSubsystem install its
// routes, and call() looks a handler up in the table and runs it on the test's own thread. The
// small form helpers build multipart bodies by concatenation, parts first and the closing
// delimiter last. After a request the tests compare the reply with the runtime state, the saved
// configuration, the events in the sink and the files on disk. Recordings run as jobs behind the
// reply, so a test calls stop() before it looks at what a job did.
const std::string kBoundary = "----tavroSoundBoundary42";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Each part opens with its own delimiter line and ends in CRLF, so parts can be joined in any
// order and closed with form_end(). Nothing is escaped, which lets a test send bytes a browser
// would not.
std::string form_part(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}
// The name goes between the quotes exactly as given, with backslashes and even a NUL byte, because
// std::string concatenation keeps its full length.
std::string file_part(const std::string& filename, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"sound\"; filename=\"" +
         filename + "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + data + "\r\n";
}
// The two dashes after the boundary mark the end of the body; without them a parser would expect
// another part.
std::string form_end() { return "--" + kBoundary + "--\r\n"; }

// A host that counts recordings asked of it and refuses everything.
class CountingHost : public testing::FakeAudioHost {
 public:
  // Counts first and refuses afterwards, so a request that got as far as the device is visible
  // although no capture ever exists.
  std::unique_ptr<platform::AudioCapture> record(int, size_t, int, int,
                                                 std::string* error) override {
    ++records;
    if (error) *error = "fake host";
    return nullptr;
  }
  // Atomic because a recording job may count on its own thread while the test reads the number.
  std::atomic<int> records{0};
};

class AudioRoutes : public ::testing::Test {
 protected:
  // The lambda holds its own shared pointer to the same host object, so the count the test reads
  // is the one the subsystem's jobs raise. The sounds folder is created here because some tests
  // ask whether it is empty, and fs::is_empty throws for a path that does not exist.
  AudioRoutes() {
    SoundToolDeps deps;
    deps.host = [h = host](std::string*) { return h; };
    audio = std::make_unique<AudioSubsystem>(f.deck, deps);
    audio->install(f.rt, routes);
    fs::create_directories(f.rt.paths.SOUNDS_FOLDER);
  }
  // Ends outstanding jobs while the runtime and the host are still alive. Some tests have already
  // called stop() themselves, so it has to bear a second call.
  ~AudioRoutes() override { audio->stop(); }

  // No server stands between the test and the handler, so an exception from the handler reaches
  // the test as it is; the check for BadRequest depends on that. An empty type sends no
  // content-type header at all.
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& type = "") {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!type.empty()) req.headers["content-type"] = type;
    HttpHandler handler;
    EXPECT_EQ(routes.find(req, &handler), RouteTable::Match::kFound) << path;
    return handler(req);
  }
  // Expects status 200 even where the caller is after a refusal: a settings refusal is told by
  // "success" in the body, not by the status. Routes that answer 400 or 500 are therefore tested
  // through call().
  Json post_json(const std::string& path, const Json& body) {
    const HttpResponse r = call("POST", path, body.dump(), "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  // The default bytes are no valid audio, yet such uploads are answered with 200, so the tests
  // need no real sound files.
  HttpResponse upload(const std::string& id, const std::string& filename,
                      const std::string& data = "ID3 not really audio") {
    return call("POST", "/api/upload_sound",
                form_part("id", id) + file_part(filename, data) + form_end(), kMultipart);
  }
  Json record_json(const std::string& page, const std::string& slot) {
    return f.rt.state.record_json(f.rt.state.slot(f.rt.state.page(page), slot));
  }
  // An event without a payload is kept as a null value rather than skipped, so the length of the
  // result is still the number of events.
  std::vector<Json> grid_updates() {
    std::vector<Json> out;
    for (const auto& e : f.sink->events())
      if (e.event == "grid_updated") out.push_back(e.payload.value_or(Json()));
    return out;
  }
  // Every regular file below the test's directory.
  std::set<fs::path> files() {
    // Taken before and after a run of requests, the two sets show what was written. The walk
    // starts at the test's root rather than at the sounds folder, so a file that landed in a
    // neighbouring folder shows up too.
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(f.dir.path()))
      if (e.is_regular_file()) out.insert(e.path());
    return out;
  }

  // Members are destroyed in reverse order, so the subsystem goes first and the runtime it was
  // built on goes last. Keep this one at the top.
  testing::RuntimeFixture f;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  RouteTable routes;
  std::unique_ptr<AudioSubsystem> audio;
};

// 22050 samples at 44100 per second make the half second. The first sample is exactly zero because
// sin(0) is, the last because the fade has reached zero there.
TEST(SoundTools, TestToneIsAFadedHalfSecondOf440Hz) {
  const std::vector<float> tone = test_tone();
  ASSERT_EQ(tone.size(), 22050u);
  EXPECT_EQ(tone.front(), 0.0f);
  EXPECT_EQ(tone.back(), 0.0f);
  // The reference is computed in double precision, so the small tolerances below only have to
  // cover the rounding of the float samples.
  const auto sine = [](size_t k) {
    return std::sin(2 * std::numbers::pi * 440.0 * double(k) / 44100.0);
  };
  EXPECT_NEAR(tone[100], sine(100), 1e-6);
  EXPECT_NEAR(tone[22050 - 2205], sine(22050 - 2205), 1e-6);  // the ramp starts at exactly 1
  // A linear ramp from 1 at index 19845 to 0 at index 22049 has 2204 steps; 1102 steps in, the
  // factor is 1 - 1102/2204 = 0.5.
  const size_t mid = 22050 - 2205 + 1102;                     // and is halfway down halfway
  EXPECT_NEAR(tone[mid], sine(mid) * 0.5, 1e-3);
  // The samples need not fall exactly on a crest of the wave, hence a tolerance instead of
  // equality with 1.
  float peak = 0;
  for (float v : tone) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 1.0f, 1e-3);
}

TEST(SoundTools, StoredNamesStayPlainNamesInsideTheFolder) {
  // The 32 digits and the underscore take 33 bytes, which leaves 222 of the 255 for the client's
  // name. In the case with 221 letters before the dot, the cut at 222 ends on that dot, and
  // dropping it leaves the 221 letters.
  const std::string hex(32, 'a');
  const std::string long_name = std::string(1000, 'x') + ".wav";
  struct Case {
    std::string client;
    std::string safe;
  };
  // Only the text after the last slash or backslash counts. Other bytes are replaced one by one,
  // so the two-byte é becomes two underscores, and a name with nothing usable left becomes
  // "sound". The NUL row gives its length of 7 explicitly, since a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"song.mp3", "song.mp3"},
      {"../../take1.wav", "take1.wav"},
      {"..\\..\\x.wav", "x.wav"},
      {std::string("a\0b.wav", 7), "a_b.wav"},
      {"my song (1).WAV", "my_song__1_.WAV"},
      {"h\xc3\xa9.ogg", "h__.ogg"},
      {"..", "sound"},
      {".", "sound"},
      {"", "sound"},
      {"dir/", "sound"},
      {"clip.wav.", "clip.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(upload_sound_name(hex, c.client), hex + "_" + c.safe);
  }
  // Of the 1004 bytes, 218 letters and the four of ".wav" remain: the stem is shortened, not the
  // end.
  const std::string cut = upload_sound_name(hex, long_name);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".wav");  // still a sound file
  // A cut that ends on a dot drops it, as Windows would; an extension that leaves no room
  // for the name is not kept.
  EXPECT_EQ(upload_sound_name(hex, std::string(221, 'a') + "." + std::string(20, 'b')),
            hex + "_" + std::string(221, 'a'));
  EXPECT_EQ(safe_sound_name("clip.wav", 3), "cli");

  // These names contain random digits, so only their shape can be compared; regex_match has to
  // cover the whole string.
  EXPECT_TRUE(std::regex_match(new_upload_sound_name("a.mp3"), std::regex("[0-9a-f]{32}_a\\.mp3")));
  EXPECT_TRUE(std::regex_match(new_recording_name(), std::regex("rec_[0-9a-f]{6}\\.wav")));
}

TEST(UploadTitle, TheStemCutToTenCharactersInUpperCase) {
  // Some literals are split because a hex escape takes every hex digit that follows: "\x91and"
  // would read the "a" as part of the escape. The title is what stands before the first dot, so
  // ".hidden.wav" has none.
  const std::pair<const char*, const char*> cases[] = {
      {"song.mp3", "SONG"},
      {"averyveryverylongname.ogg", "AVERYVERYV"},
      {"\xc3\x91"
       "and\xc3\xba.mp3",
       "\xc3\x91"
       "AND\xc3\x9a"},  // "Ñandú": "ÑANDÚ"
      // 10 characters, not 10 bytes: "žluťoučký kůň" gives "ŽLUŤOUČKÝ ".
      {"\xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd k\xc5\xaf\xc5\x88.wav",
       "\xc5\xbdLU\xc5\xa4OU\xc4\x8cK\xc3\x9d "},
      {"\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1.ogg",
       "\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91"},  // Greek
      {"x\xffy.wav", "XY"},                          // an invalid byte is dropped
      {"1-2_3.wav", "1-2_3"},
      {".hidden.wav", ""},
  };
  for (const auto& [client, title] : cases) {
    SCOPED_TRACE(client);
    EXPECT_EQ(upload_title(client), title);
  }
}

// The requests build on each other and their order matters: the second expects the volume and the
// sound device that the first one stored.
TEST_F(AudioRoutes, RoutingAndSettingsStoreWhatTheyRead) {
  // Without a mixer in this runtime only the stored values are looked at here.
  EXPECT_EQ(post_json("/api/audio/save_routing", {{"mic_in", "3"},
                                                  {"virtual_out", "7"},
                                                  {"enabled", true},
                                                  {"sound_device", "2"},
                                                  {"master_volume", "80"}}),
            (Json{{"success", true}}));
  // A copy of the fields as the first request left them; the later requests do not change it.
  // Numeric strings have become numbers for the routing ids and the volume, while the sound device
  // stays a string.
  const StateFields s = f.rt.state.fields();
  EXPECT_EQ(s.mic_in_id, Json(3));
  EXPECT_EQ(s.virtual_out_id, Json(7));
  EXPECT_TRUE(s.mic_passthrough);
  EXPECT_EQ(s.sound_device, Json("2"));
  EXPECT_EQ(s.master_volume, Json(80));
  EXPECT_EQ(f.saved_config()["_virtual_out_id"], Json(7));

  // Text that is no number is accepted as a device id but ignored as a volume, and the request
  // still succeeds. The missing sound device is left alone, as the status below shows with "2".
  EXPECT_TRUE(post_json(
      "/api/audio/save_routing",
      {{"mic_in", "Mic by name"}, {"virtual_out", "none"}, {"master_volume", "x"}})["success"]);
  EXPECT_EQ(f.rt.state.get(&StateFields::mic_in_id), Json("Mic by name"));
  EXPECT_EQ(f.rt.state.get(&StateFields::virtual_out_id), Json("none"));
  EXPECT_FALSE(f.rt.state.get(&StateFields::mic_passthrough));       // absent: false
  EXPECT_EQ(f.rt.state.get(&StateFields::master_volume), Json(80));  // not a number: kept
  const Json status = Json::parse(call("GET", "/api/audio/status").body);
  EXPECT_EQ(status, (Json{{"enabled", false},
                          {"mic_in", "Mic by name"},
                          {"virtual_out", "none"},
                          {"sound_device", "2"},
                          {"master_volume", 80},
                          {"secondary_sound_device", "none"},
                          {"is_running", false}}));

  // Unlike the routing route, this one treats missing devices as a reset: the earlier "2" turns
  // into "default".
  EXPECT_TRUE(post_json("/api/save_audio_settings", {{"master_volume", "80"}})["success"]);
  EXPECT_EQ(f.rt.state.get(&StateFields::sound_device), Json("default"));
  EXPECT_EQ(f.rt.state.get(&StateFields::secondary_sound_device), Json("none"));
  // The device is stored before the volume is found unusable, and the refusal comes before the
  // save. So memory holds "4" while the file still has the "default" of the previous request.
  const Json refused =
      post_json("/api/save_audio_settings", {{"sound_device", "4"}, {"master_volume", "loud"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("loud"), std::string::npos);
  EXPECT_EQ(f.rt.state.get(&StateFields::sound_device), Json("4"));  // in memory only
  EXPECT_EQ(f.saved_config()["_sound_device"], Json("default"));
  // Not JSON: the server's generic answer, no JSON object.
  EXPECT_THROW(call("POST", "/api/save_audio_settings", "not json", "application/json"),
               BadRequest);
}

TEST_F(AudioRoutes, AFailedSaveAnswers500AndTheChangeStaysInMemory) {
  struct Case {
    const char* path;
    Json body;
  };
  const Case cases[] = {
      {"/api/audio/save_routing", {{"virtual_out", "none"}, {"sound_device", "6"}}},
      {"/api/save_audio_settings", {{"sound_device", "6"}, {"master_volume", 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Puts the old value back for each case, so that finding "6" afterwards proves this request
    // stored it and not the one before.
    f.rt.state.set(&StateFields::sound_device, Json("default"));
    // The replacement file cannot be written where a folder of its name stands.
    fs::create_directories(f.rt.paths.CONFIG_FILE.string() + ".tmp");
    const HttpResponse r = call("POST", c.path, c.body.dump(), "application/json");
    EXPECT_EQ(r.status, 500);
    const Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["success"], false);
    // rfind with position 0 can only match at the start, which makes it a prefix test. The
    // system's own error text follows and is not compared.
    EXPECT_EQ(answer["error"].get<std::string>().rfind("Could not save the configuration: ", 0), 0u)
        << r.body;
    EXPECT_EQ(f.rt.state.get(&StateFields::sound_device), Json("6"));
    fs::remove_all(f.rt.paths.CONFIG_FILE.string() + ".tmp");
  }
}

TEST_F(AudioRoutes, UploadAssignsTheSlotAndKeepsAnExistingTitle) {
  const GridPtr grid = f.rt.get_current_grid();
  // This slot already has a title and settings of its own, whereas slot 2 has no title and takes
  // the one made from the file name.
  f.rt.state.set_slot(
      grid, "5",
      make_record({{"title", "Intro"}, {"volume", 40}, {"loop", true}, {"color", "#ff0000"}}));
  // Discards what was sent up to here, so that the count of one in the loop covers just the redraw
  // caused by the upload.
  f.sent();
  struct Case {
    const char* slot;
    const char* name;
    const char* title;
  };
  for (const Case& c : {Case{"2", "song.mp3", "SONG"}, Case{"5", "song.mp3", "Intro"}}) {
    SCOPED_TRACE(c.slot);
    const HttpResponse r = upload(c.slot, c.name, "sound bytes");
    ASSERT_EQ(r.status, 200) << r.body;
    // The stored name carries a random prefix, so it has to be taken from the reply.
    const std::string filename = Json::parse(r.body)["filename"];
    EXPECT_EQ(testing::read_file(f.rt.paths.SOUNDS_FOLDER / filename), "sound bytes");
    const Json rec = record_json("main", c.slot);
    EXPECT_EQ(rec["type"], "soundboard");
    EXPECT_EQ(rec["value"], filename);
    EXPECT_EQ(rec["title"], c.title);
    // The same record must be in the runtime state, the saved file and the event to the page; a
    // difference would leave the page or the next start with another slot than the one shown.
    EXPECT_EQ(f.saved_config()["main"][c.slot], rec);
    EXPECT_EQ(grid_updates().back(), (Json{{"id", c.slot}, {"payload", rec}}));
    EXPECT_EQ(f.sent().size(), 1u);  // the slot redrawn
  }
  // An upload replaces the type and the value of a slot and leaves its other settings as they
  // were.
  const Json kept = record_json("main", "5");
  EXPECT_EQ(kept["volume"], 40);
  EXPECT_EQ(kept["loop"], true);
  EXPECT_EQ(kept["color"], "#ff0000");
}

TEST_F(AudioRoutes, HostileUploadsAndRecordingsGetTheirAnswerAndWriteOnlyIntoTheFolder) {
  const auto before = files();
  struct Upload {
    std::string id;
    std::string name;
    int status;
  };
  // The odd names are all accepted, because they are rewritten, but a bad slot id is refused with
  // 400. "07" is refused although it would convert to 7, so an id has to be written in its plain
  // form.
  const Upload uploads[] = {
      {"1", "../../take1.wav", 200},
      {"1", "..\\..\\x.wav", 200},
      {"1", std::string("evil\0.wav", 9), 200},
      {"1", std::string(1000, 'n') + ".mp3", 200},
      {"1", "..", 200},
      {"15", "a.wav", 400},
      {"-1", "a.wav", 400},
      {"abc", "a.wav", 400},
      {"07", "a.wav", 400},
  };
  for (const Upload& u : uploads) {
    // The trace shows at most 30 bytes of the name, which keeps the 1000-letter one readable.
    SCOPED_TRACE(u.name.substr(0, 30) + " on " + u.id);
    const HttpResponse r = upload(u.id, u.name);
    EXPECT_EQ(r.status, u.status) << r.body;
    const Json reply = Json::parse(r.body);
    if (u.status == 200) {
      const std::string stored = reply["filename"];
      EXPECT_LE(stored.size(), 255u);
      EXPECT_TRUE(fs::is_regular_file(f.rt.paths.SOUNDS_FOLDER / stored));
    } else {
      EXPECT_EQ(reply["success"], false);
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
  }
  // No slot key at all, and no file part.
  HttpResponse r =
      call("POST", "/api/upload_sound", file_part("a.wav", "x") + form_end(), kMultipart);
  EXPECT_EQ(r.status, 400);
  // Here the slot is fine and only the file is missing, so the error text is the one for the file.
  r = call("POST", "/api/upload_sound", form_part("id", "1") + form_end(), kMultipart);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], "No file");

  struct Record {
    const char* body;
    int status;
  };
  // The first four have no usable slot and get 400. The others name a valid slot with an unusable
  // duration, among them a fraction and a number too long for any integer type, and get 200 with
  // "success" false.
  const Record records[] = {
      {"id=15&duration=3", 400},  {"id=-1&duration=3", 400},
      {"id=abc&duration=3", 400}, {"duration=3", 400},
      {"id=3&duration=abc", 200}, {"id=3&duration=0", 200},
      {"id=3&duration=-5", 200},  {"id=3&duration=100000", 200},
      {"id=3&duration=2.5", 200}, {"id=3&duration=99999999999999999999999", 200},
  };
  for (const Record& c : records) {
    SCOPED_TRACE(c.body);
    r = call("POST", "/api/record_sound", c.body, "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status);
    const Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["success"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
  // Waits for jobs first; otherwise a recording started by mistake might not have been counted
  // yet.
  audio->stop();
  EXPECT_EQ(host->records, 0);  // no recording was started

  for (const fs::path& p : files()) {
    // What existed before the requests is not their doing. For new files the parent folder is
    // compared for equality, so even a subfolder of the sounds folder would fail.
    if (before.count(p)) continue;
    // The configuration's automatic backup (core/backups.h) is the one other file a save makes.
    EXPECT_TRUE(p.parent_path() == f.rt.paths.SOUNDS_FOLDER || p == f.rt.paths.CONFIG_FILE ||
                p.parent_path() == f.rt.paths.DATA_DIR / "backups")
        << p;
  }
}

// The reply with the file name is given before the recording has succeeded, so it cannot report
// the host's refusal. The failure shows only in what is absent: no file and no grid event.
TEST_F(AudioRoutes, AcceptedRecordingAnswersAtOnceAndAFailedJobChangesNothing) {
  const HttpResponse r =
      call("POST", "/api/record_sound",
           form_part("id", "3") + form_part("duration", "2") + form_end(), kMultipart);
  const Json reply = Json::parse(r.body);
  ASSERT_EQ(reply["success"], true) << r.body;
  EXPECT_TRUE(
      std::regex_match(reply["filename"].get<std::string>(), std::regex("rec_[0-9a-f]{6}\\.wav")));
  audio->stop();  // joins the job, which the fake host refused
  EXPECT_EQ(host->records, 1);
  EXPECT_TRUE(fs::is_empty(f.rt.paths.SOUNDS_FOLDER));
  EXPECT_TRUE(grid_updates().empty());
}

TEST_F(AudioRoutes, ListSoundsNamesOnlySoundFiles) {
  // The extension counts in any letter case, and "wav" without a dot has none. The reply is
  // gathered into a set, so the order of the listing does not matter.
  for (const char* name : {"BOOM.WAV", "jingle.ogg", "notes.txt", "take.Mp3", "wav"})
    testing::write_file(f.rt.paths.SOUNDS_FOLDER / name, "x");
  const Json reply = Json::parse(call("GET", "/api/list_sounds").body);
  ASSERT_EQ(reply["success"], true);
  std::set<std::string> names(reply["sounds"].begin(), reply["sounds"].end());
  EXPECT_EQ(names, (std::set<std::string>{"BOOM.WAV", "jingle.ogg", "take.Mp3"}));
}

TEST_F(AudioRoutes, TestToneFailureAnswers500) {
  f.rt.state.set(&StateFields::sound_device, Json("7"));
  // Must exist before the request, since the expected lines are logged while the handler runs.
  testing::LogCapture log;
  const HttpResponse r = call("POST", "/api/test_sound");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body), (Json{{"success", false}, {"error", "fake host"}}));
  EXPECT_TRUE(log.contains("[DEBUG] Playing test tone on device: 7"));
  EXPECT_TRUE(log.contains("[DEBUG] Test sound failed: fake host"));
}

// The header announces one byte more than the limit, but only a short form part is ever sent. A
// server that waited for the whole body would not answer, so getting the 413 shows that the
// announced length was enough.
TEST_F(AudioRoutes, AnUploadOverTheBodyLimitIsRefusedBeforeItIsRead) {
  testing::RunningServer server(routes);
  // The context is never run: connect, write and read below are the blocking calls.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string head =
      "POST /api/upload_sound HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAuthorization: Bearer " + testing::kTestToken + "\r\nContent-Type: " + kMultipart +
      "\r\nContent-Length: " + std::to_string(kMaxUploadBodyBytes + 1) + "\r\n\r\n" +
      form_part("id", "1");
  boost::asio::write(socket, boost::asio::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  char buf[512];
  // Reads until the server closes the connection, which sets the error code and ends the loop; the
  // answer may arrive in several pieces.
  for (size_t n; (n = socket.read_some(boost::asio::buffer(buf), ec)) > 0 && !ec;)
    answer.append(buf, n);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("Payload Too Large"), std::string::npos) << answer;
  EXPECT_TRUE(fs::is_empty(f.rt.paths.SOUNDS_FOLDER));
}

}  // namespace
}  // namespace tavro
