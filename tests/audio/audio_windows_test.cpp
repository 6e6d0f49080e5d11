// Windows (under wine, where no audio device library is installed): the library seam's
// failure, the query child's failure line through the real Tavro.exe, the captured
// standard error of a failing child, and the virtual microphone's refusal.
#include <gtest/gtest.h>

#include "audio/audio_catalogue.h"
#include "platform/audio_host.h"
#include "platform/virtual_mic.h"
#include "test_support.h"

namespace tavro {
namespace {

std::vector<int> ids(const std::vector<Json>& entries) {
  std::vector<int> out;
  for (const Json& e : entries) out.push_back(e["id"].get<int>());
  return out;
}

TEST(AudioWindows, NoLibraryMeansNoHostAndAFailedQuery) {
  std::string error;
  EXPECT_EQ(platform::open_audio_host(&error), nullptr);
  EXPECT_NE(error.find("PortAudio library not found"), std::string::npos) << error;
  EXPECT_NE(error.find("portaudio_x64.dll"), std::string::npos) << error;

  std::string line;
  EXPECT_EQ(audio_query_line(nullptr, error, &line), 1);
  EXPECT_EQ(Json::parse(line)["success"], false);
  EXPECT_EQ(resolve_wasapi_device(2, false), 2);
}

// The build names files by their Linux path; wine shows the root as drive Z:.
std::filesystem::path windows_path(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  return path;
}

TEST(AudioWindows, TheRealQueryChildFailsAndTheCatalogueFallsBack) {
  testing::LogCapture log;
  AudioQueryCommand command;
  command.program = windows_path(TAVRO_EXE);
  command.args = {"--query-audio"};
  command.time_limit = std::chrono::seconds(30);  // wine starts slowly
  const AudioCatalogue c = get_audio_devices_robust(command);
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_EQ(ids(c.outputs), std::vector<int>{-102});
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Isolated query failed (code 1): "))
      << ::testing::PrintToString(log.lines());
}

TEST(AudioWindows, AFailingChildsStandardErrorIsLogged) {
  testing::LogCapture log;
  AudioQueryCommand command;
  command.program = "C:\\windows\\system32\\cmd.exe";
  command.args = {"/c", "echo no library 1>&2 & exit /b 1"};
  command.time_limit = std::chrono::seconds(30);
  const AudioCatalogue c = get_audio_devices_robust(command);
  EXPECT_EQ(ids(c.inputs), std::vector<int>{-101});
  EXPECT_TRUE(log.contains_prefix("[DEBUG] Isolated query failed (code 1): no library"))
      << ::testing::PrintToString(log.lines());
}

TEST(AudioWindows, TheVirtualMicrophoneIsTheCableInstallersJob) {
  const platform::VirtualMicResult r = platform::ensure_virtual_microphone();
  EXPECT_FALSE(r.setup);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace tavro
