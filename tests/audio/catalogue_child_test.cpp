// The catalogue's parent side against stand-in children (shell scripts that answer, hang,
// print garbage or fail) and against the real query child (tavro --query-audio) with and
// without a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "../server/server_test_support.h"
#include "audio/audio_catalogue.h"
#include "audio/catalogue_routes.h"
#include "pulse_server.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;

AudioQueryCommand script(const std::string& text) {
  AudioQueryCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", text};
  return c;
}

// Keeps the order of the entries, so the comparisons check the order as well. An entry without a
// numeric id throws and fails the test.
std::vector<int> ids(const std::vector<Json>& entries) {
  std::vector<int> out;
  for (const Json& e : entries) out.push_back(e["id"].get<int>());
  return out;
}

// The fallbacks carry no "engine" key, unlike entries read from a child, and each serves a single
// direction.
const Json kFallbackMic = Json::parse(
    R"({"id":-101,"name":"[Fallback] System Default Mic","is_input":true,"is_output":false,"is_default":true})");
const Json kFallbackSpeakers = Json::parse(
    R"({"id":-102,"name":"[Fallback] System Default Speakers","is_input":false,"is_output":true,"is_default":true})");

TEST(CatalogueChild, ReadsTheLastAnswerLineAndListsBothDirections) {
  LogCapture log;
  // Start-up log lines, one line that looks like an answer but is not the last, then the
  // answer; standard error noise is not the parent's business.
  const AudioCatalogue c = get_audio_devices_robust(script(R"(
    echo '[DEBUG] load_config: Checking /x/config.json'
    echo '{"success": true, "devices": []}'
    echo 'ALSA lib pcm.c: noise' >&2
    echo '  {"success": true, "devices": [{"id": 0, "name": "Headset", "max_input_channels": 1, "max_output_channels": 2, "is_default": true}, {"id": 4, "max_output_channels": 2}, {"id": 5, "name": "Mic", "max_input_channels": 2, "max_output_channels": 0}]}'
    echo '[INIT] trailing line'
  )"));
  // Device 0 has channels both ways and appears in both lists. Device 4 gives no input count,
  // which is taken as none, and device 5 has zero outputs.
  EXPECT_EQ(ids(c.inputs), (std::vector<int>{0, 5}));
  EXPECT_EQ(ids(c.outputs), (std::vector<int>{0, 4}));
  EXPECT_EQ(c.inputs[0], c.outputs[0]);  // the same entry in both lists
  EXPECT_EQ(c.inputs[0], Json::parse(R"({"id":0,"name":"Headset","is_default":true,
      "is_input":true,"is_output":true,"engine":"sd_iso"})"));
  // Only an id and an output count were sent for this device; the name and the default flag are
  // filled in.
  EXPECT_EQ(c.outputs[1], Json::parse(R"({"id":4,"name":"Unknown","is_default":false,
      "is_input":false,"is_output":true,"engine":"sd_iso"})"));
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Call isolated query: /bin/sh -c "));
  // Counts the devices in the answer, not the four entries they make across the two lists.
  EXPECT_TRUE(log.contains("[DEBUG] Isolated query success: 3 devices."));
}

TEST(CatalogueChild, FailuresLeaveTheFallbacksAndTheirLogLines) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<int> inputs, outputs;
    // Only the beginning is compared, because the text of a parser error or an exception may
    // follow.
    std::string log_prefix;
  };
  // Fallbacks are filled in for each direction separately: with outputs only, the input list alone
  // gets one. A record that cannot be read ends the reading, so device 3 after "junk" is lost
  // while device 1 stays. In the last case 1e300 is above zero and makes device 2 an input, -1e300
  // does not make it an output, and the id 1e300 stops the loop.
  const Case cases[] = {
      {"nothing usable",
       "echo '[INIT] only log lines'; echo 'not json'",
       {-101},
       {-102},
       "[DEBUG] Isolated query success: 0 devices."},
      {"garbage answer",
       "echo '{\"success\": tru'",
       {-101},
       {-102},
       "[DEBUG] Subprocess JSON Parse Error: "},
      {"exit 1",
       "echo '{\"success\": false, \"error\": \"x\"}'; echo 'no library' >&2; exit 1",
       {-101},
       {-102},
       "[DEBUG] Isolated query failed (code 1): no library"},
      {"only outputs",
       R"(echo '{"success":true,"devices":[{"id":2,"max_output_channels":2}]}')",
       {-101},
       {2},
       "[DEBUG] Isolated query success: 1 devices."},
      {"a broken record keeps the ones before it",
       R"(echo '{"success":true,"devices":[{"id":1,"max_input_channels":1},"junk",{"id":3,"max_output_channels":1}]}')",
       {1},
       {-102},
       "DEBUG AUDIO ERROR in Isolated Query: "},
      {"numbers past int are compared, or refused as an id, never converted",
       R"(echo '{"success":true,"devices":[{"id":2,"max_input_channels":1e300,"max_output_channels":-1e300},{"id":1e300,"max_input_channels":1}]}')",
       {2},
       {-102},
       "DEBUG AUDIO ERROR in Isolated Query: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so that a line from an earlier case cannot satisfy this one.
    LogCapture log;
    const AudioCatalogue cat = get_audio_devices_robust(script(c.script));
    EXPECT_EQ(ids(cat.inputs), c.inputs);
    EXPECT_EQ(ids(cat.outputs), c.outputs);
    EXPECT_TRUE(log.contains_prefix(c.log_prefix)) << ::testing::PrintToString(log.lines());
  }
}

// A child that ends well but prints nothing is enough to get both fallbacks; here the whole
// objects are compared, not only their ids.
TEST(CatalogueChild, FallbackEntriesAreExact) {
  const AudioCatalogue c = get_audio_devices_robust(script("exit 0"));
  EXPECT_EQ(c.inputs, std::vector<Json>{kFallbackMic});
  EXPECT_EQ(c.outputs, std::vector<Json>{kFallbackSpeakers});
}

TEST(CatalogueChild, AHangingChildIsEndedAtTheLimit) {
  LogCapture log;
  testing::TempDir dir;
  // The child leaves a file behind if it outlives the limit.
  AudioQueryCommand hang = script("sleep 30; touch '" + (dir / "survived").string() + "'");
  // script() sets no limit, so this is the default one. The log text checked below names the same
  // five seconds, and the test takes about that long.
  ASSERT_EQ(hang.time_limit, std::chrono::seconds(5));
  const AudioCatalogue c = get_audio_devices_robust(hang);
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_EQ(ids(c.outputs), std::vector<int>{-102});
  EXPECT_TRUE(log.contains_prefix("DEBUG AUDIO ERROR in Isolated Query: Command '/bin/sh -c"));
  EXPECT_NE(log.lines().back().find("timed out after 5 seconds"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "survived"));
}

// There is no exit code when the program cannot be started, so the log has the general error line
// with the path instead of a "failed (code" line. The caller still gets a usable catalogue.
TEST(CatalogueChild, AChildThatCannotStartIsLogged) {
  LogCapture log;
  AudioQueryCommand missing;
  missing.program = "/nonexistent/tavro";
  missing.args = {"--query-audio"};
  const AudioCatalogue c = get_audio_devices_robust(missing);
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_TRUE(log.contains("[DEBUG] Call isolated query: /nonexistent/tavro --query-audio"));
  EXPECT_TRUE(log.contains_prefix("DEBUG AUDIO ERROR in Isolated Query: /nonexistent/tavro"));
}

// The real executable in a private folder (linked, else copied): that folder is the data
// folder the child shares with its parent.
class RealChild {
 public:
  // Linking fails when the temporary folder is on another file system, and then the file is
  // copied. A hard link is a full name for the file in this folder, whereas a symbolic link would
  // lead back to the build's folder.
  RealChild() {
    const std::filesystem::path exe = dir_ / "tavro";
    std::error_code ec;
    std::filesystem::create_hard_link(TAVRO_EXE, exe, ec);
    if (ec) std::filesystem::copy_file(TAVRO_EXE, exe, ec);
    command_.program = exe;
    command_.args = {"--query-audio"};
  }
  const AudioQueryCommand& command() const { return command_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // The folder holds the program that command_ points to, so a RealChild has to live for as long
  // as its command may be run.
  testing::TempDir dir_;
  AudioQueryCommand command_;
};

TEST(CatalogueChild, TheRealQueryListsThePrivateDaemonsDevicesOverHttp) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  LogCapture log;
  RealChild child;
  RouteTable routes;
  // The query runs anew for each request, and the lambda refers to child. Declared before the
  // server, child is destroyed after it, so no request can meet a folder that is gone.
  register_catalogue_routes(routes, [&] { return get_audio_devices_robust(child.command()); });
  testing::RunningServer server(routes);
  const testing::Reply reply = testing::http_request(server.port(), "GET", "/api/sound_info");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["version"], "1.0.11");
  // The daemon reaches the device library as the ALSA devices "pulse" and "default", both
  // ways, so each is listed twice: once among the inputs and again among the outputs.
  std::map<std::string, int> listed;
  bool any_default = false;
  // The machine may offer other devices too, so the list is not compared as a whole; entries that
  // do not work both ways are passed over.
  for (const Json& d : body["devices"]) {
    if (d["engine"] != "sd_iso" || !d["is_input"].get<bool>() || !d["is_output"].get<bool>())
      continue;
    ++listed[d["name"].get<std::string>()];
    any_default = any_default || d["is_default"].get<bool>();
  }
  // Indexing the map gives 0 for a name that never came, so a missing device fails the comparison
  // instead of throwing.
  EXPECT_EQ(listed["pulse"], 2) << reply.body;
  EXPECT_EQ(listed["default"], 2) << reply.body;
  EXPECT_TRUE(any_default) << reply.body;
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Isolated query success: "));
  // The child's library noise stayed out of our log.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("ALSA lib"), std::string::npos);
}

TEST(CatalogueChild, WithoutASoundServerTheRealQueryGivesTheFallbacks) {
  testing::TempDir empty_runtime;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The pointer from getenv may no longer be valid after setenv, so the text is copied first. From
  // then on old only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  // The child inherits the environment and finds no sound server's socket in an empty runtime
  // folder.
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  RealChild child;
  const AudioCatalogue c = get_audio_devices_robust(child.command());
  // Restored before the checks, for later tests in the same process. A variable that was not set
  // is removed again, since an empty value is not the same thing.
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_EQ(ids(c.outputs), std::vector<int>{-102});
}

TEST(CatalogueChild, TheRealQueryLeavesTheSharedDataFolderAlone) {
  RealChild child;
  // The parent is writing a face-cache entry at this moment.
  const std::filesystem::path writing = child.dir() / "face_cache" / ".slot-0.png.rows.tmp";
  testing::write_file(writing, "half an entry");
  // The catalogue is not looked at; only what the run does to the folder matters here.
  get_audio_devices_robust(child.command());
  EXPECT_TRUE(std::filesystem::exists(writing));
  // No folders, no configuration, no logs: the query only answers.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(child.dir()))
    names.insert(std::filesystem::relative(entry.path(), child.dir()).string());
  // An exact comparison, folders included: it fails for anything the child adds as well as for the
  // half-written entry being cleared away. "tavro" is the linked executable itself.
  EXPECT_EQ(names,
            (std::set<std::string>{"tavro", "face_cache", "face_cache/.slot-0.png.rows.tmp"}));
}

}  // namespace
}  // namespace tavro
