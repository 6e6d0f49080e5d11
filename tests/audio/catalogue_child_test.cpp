// The catalogue's parent side against stand-in children (shell scripts that answer, hang,
// print garbage or fail) and against the real query child (tavro --query-audio) with and
// without a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_catalogue.h"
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

std::vector<int> ids(const std::vector<Json>& entries) {
  std::vector<int> out;
  for (const Json& e : entries) out.push_back(e["id"].get<int>());
  return out;
}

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
  EXPECT_EQ(ids(c.inputs), (std::vector<int>{0, 5}));
  EXPECT_EQ(ids(c.outputs), (std::vector<int>{0, 4}));
  EXPECT_EQ(c.inputs[0], c.outputs[0]);  // the same entry in both lists
  EXPECT_EQ(c.inputs[0], Json::parse(R"({"id":0,"name":"Headset","is_default":true,
      "is_input":true,"is_output":true,"engine":"sd_iso"})"));
  EXPECT_EQ(c.outputs[1], Json::parse(R"({"id":4,"name":"Unknown","is_default":false,
      "is_input":false,"is_output":true,"engine":"sd_iso"})"));
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Call isolated query: /bin/sh -c "));
  EXPECT_TRUE(log.contains("[DEBUG] Isolated query success: 3 devices."));
}

TEST(CatalogueChild, FailuresLeaveTheFallbacksAndTheirLogLines) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<int> inputs, outputs;
    std::string log_prefix;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const AudioCatalogue cat = get_audio_devices_robust(script(c.script));
    EXPECT_EQ(ids(cat.inputs), c.inputs);
    EXPECT_EQ(ids(cat.outputs), c.outputs);
    EXPECT_TRUE(log.contains_prefix(c.log_prefix)) << ::testing::PrintToString(log.lines());
  }
}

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
  ASSERT_EQ(hang.time_limit, std::chrono::seconds(5));
  const AudioCatalogue c = get_audio_devices_robust(hang);
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_EQ(ids(c.outputs), std::vector<int>{-102});
  EXPECT_TRUE(log.contains_prefix("DEBUG AUDIO ERROR in Isolated Query: Command '/bin/sh -c"));
  EXPECT_NE(log.lines().back().find("timed out after 5 seconds"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "survived"));
}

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

// The real executable in a private folder (linked, else copied), so the child's load-time
// set-up writes its data files there and not beside the build's own executable.
class RealChild {
 public:
  RealChild() {
    const std::filesystem::path exe = dir_ / "tavro";
    std::error_code ec;
    std::filesystem::create_hard_link(TAVRO_EXE, exe, ec);
    if (ec) std::filesystem::copy_file(TAVRO_EXE, exe, ec);
    command_.program = exe;
    command_.args = {"--query-audio"};
  }
  const AudioQueryCommand& command() const { return command_; }

 private:
  testing::TempDir dir_;
  AudioQueryCommand command_;
};

bool has(const std::vector<Json>& entries, const std::string& name) {
  for (const Json& e : entries)
    if (e["name"] == name && e["engine"] == "sd_iso") return true;
  return false;
}

TEST(CatalogueChild, TheRealQueryListsThePrivateDaemonsDevices) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  LogCapture log;
  RealChild child;
  const AudioCatalogue c = get_audio_devices_robust(child.command());
  // The daemon reaches the device library as the ALSA devices "pulse" and "default".
  EXPECT_TRUE(has(c.inputs, "pulse") && has(c.outputs, "pulse"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(has(c.inputs, "default") && has(c.outputs, "default"));
  bool any_default = false;
  for (const Json& e : c.outputs) any_default = any_default || e["is_default"].get<bool>();
  EXPECT_TRUE(any_default);
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Isolated query success: "));
  // The child's library noise stayed out of our log.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("ALSA lib"), std::string::npos);
}

TEST(CatalogueChild, WithoutASoundServerTheRealQueryGivesTheFallbacks) {
  testing::TempDir empty_runtime;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  RealChild child;
  const AudioCatalogue c = get_audio_devices_robust(child.command());
  if (old)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_EQ(ids(c.outputs), std::vector<int>{-102});
}

}  // namespace
}  // namespace tavro
