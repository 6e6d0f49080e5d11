// The driver package's unpacking with this system's ZIP reader, and the installer's
// signature check with this system's real check (Windows: WinVerifyTrust; Linux: none, so
// it refuses). Runs natively and under wine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/vbcable_installer.h"
#include "audio/virtual_cable_routes.h"
#include "platform/paths.h"
#include "test_support.h"
#include "zip_writer.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipFixtureEntry;

// Binary mode keeps "\r\n" and any other byte as they are on Windows too, so contents can be
// compared exactly.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Folders are listed as well as files, which the counts in the tests rely on.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Something that compresses, and is long enough to take several inflate rounds.
std::string installer_bytes() {
  // The pattern runs 0, 7, 14 up to 245, then 252 % 251 = 1, and repeats every 251 bytes, so
  // 200000 bytes shrink well when deflated.
  std::string s;
  for (int i = 0; i < 200000; ++i) s += static_cast<char>((i * 7) % 251);
  return s;
}

TEST(VbcableExtract, UnpacksStoredAndDeflatedEntriesIntoTheFolder) {
  TempDir dir;
  const fs::path zip = dir / "vbcable.zip";
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // "drivers/" is a folder entry with no data, while "docs/" has no entry of its own: its folder
  // has to be made for the file inside it.
  testing::write_zip(zip, {{"VBCABLE_Setup_x64.exe", installer_bytes(), true},
                           {"drivers/", ""},
                           {"drivers/vbaudio.inf", "[Version]\r\n", false},
                           {"docs/readme.txt", "read me", true}});
  // Default download options do here, as only the extract step is called. It answers with an empty
  // string on success and with the reason otherwise.
  const VbcableSteps steps = system_vbcable_steps({});
  ASSERT_EQ(steps.extract(zip, out), "");
  EXPECT_EQ(slurp(out / "VBCABLE_Setup_x64.exe"), installer_bytes());
  EXPECT_EQ(slurp(out / "drivers" / "vbaudio.inf"), "[Version]\r\n");
  EXPECT_EQ(slurp(out / "docs" / "readme.txt"), "read me");
}

TEST(VbcableExtract, RefusesTheWholeArchiveWhenOneEntryWouldLeaveTheFolder) {
  struct Case {
    const char* what;
    ZipFixtureEntry bad;
  };
  // The drive letter and backslash forms must be refused on Linux as well, where they would be
  // ordinary file names. In ".. " the trailing space matters because Windows drops it and is left
  // with "..".
  const Case cases[] = {
      {"parent", {"../evil.exe", "MZ"}},
      {"absolute", {"/abs", "MZ"}},
      {"drive letter", {"C:\\x", "MZ"}},
      {"drive-relative", {"C:x", "MZ"}},
      {"climbing through a folder", {"a/../../b", "MZ"}},
      {"backslashes", {"sub\\..\\..\\evil.exe", "MZ"}},
      {"parent as Windows reads it", {"a/.. /.. /evil.exe", "MZ"}},
      {"symbolic link", {"link", "../../../etc", false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path zip = dir / "vbcable.zip";
    // One level above `out` is still inside the temporary folder, so a file that escaped would be
    // seen by the count at the end of the loop.
    const fs::path out = dir / "a" / "out";  // "a/../../b" would land in `dir`
    fs::create_directories(out);
    // A good entry before the bad one: it is not written either.
    testing::write_zip(zip, {{"VBCABLE_Setup_x64.exe", "MZ installer"}, c.bad});
    const std::string err = system_vbcable_steps({}).extract(zip, out);
    EXPECT_NE(err.find("Archive entry refused"), std::string::npos) << err;
    // The message has to name the offending entry, not just say that there was one.
    EXPECT_NE(err.find(c.bad.name), std::string::npos) << err;
    // An empty folder shows that all names are checked before the first entry is written; checking
    // each entry as it is unpacked would leave the installer behind.
    EXPECT_TRUE(files_below(out).empty());
    EXPECT_EQ(files_below(dir.path()).size(), 3u);  // the zip, a/ and a/out/ only
  }
}

TEST(VbcableExtract, DamagedArchivesFailWithoutAPartialSuccess) {
  std::string zip = testing::zip_bytes({{"VBCABLE_Setup_x64.exe", installer_bytes(), true}});
  std::string flipped = zip;
  // XOR with a value other than zero always changes the byte, whatever the compressor put there.
  flipped[200] = static_cast<char>(flipped[200] ^ 0x55);  // inside the deflated data
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not an archive", "<html>Service Unavailable</html>"},
      {"empty", ""},
      {"cut short", zip.substr(0, zip.size() / 2)},
      {"damaged data", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::ofstream(dir / "vbcable.zip", std::ios::binary) << c.bytes;
    fs::create_directories(dir / "out");
    // Only the failure matters here; the wording of the reason is left open.
    EXPECT_NE(system_vbcable_steps({}).extract(dir / "vbcable.zip", dir / "out"), "");
  }
}

TEST(VbcableInstall, SystemSignatureCheckRefusesAnUnsignedInstallerBeforeItStarts) {
  TempDir dir;
  // This test program itself: a real executable that nobody signed.
  const std::string unsigned_exe = slurp(platform::executable_path());
  // Guards the test itself: had the program not been read, an empty installer would be refused for
  // the wrong reason.
  ASSERT_GT(unsigned_exe.size(), 1000u);
  // The extract and verify_signature steps are left as the system's own; the others are replaced.
  VbcableSteps steps = system_vbcable_steps({});
  // Using `dir` itself as the installation's folder lets the test find the unpacked installer
  // afterwards.
  steps.make_temp_dir = [&](std::string*) { return dir.path(); };
  steps.download = [&](const fs::path& zip) {
    testing::write_zip(zip, {{"VBCABLE_Setup_x64.exe", unsigned_exe}});
    return std::string();
  };
  int launches = 0;
  // The launcher would report success, so only the signature check can make this installation
  // fail.
  steps.launch = [&](const fs::path&, const std::string&) {
    ++launches;
    return platform::ElevatedLaunch{42, {}};
  };
  testing::LogCapture log;
  const InstallOutcome outcome = install_vbcable(steps);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error, "Installer signature check failed");
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(slurp(dir / "VBCABLE_Setup_x64.exe"), unsigned_exe);  // unpacked, then refused
  EXPECT_TRUE(log.contains("[DEBUG] Auto-Installer failed: Installer signature check failed"));
}

TEST(VirtualCableRoute, AnswersWithTheKindOfSetUpThisSystemHas) {
  // Builds a fresh route table for each call and takes the options by value, so one set can be
  // changed and posted again.
  auto post = [](VirtualCableOptions options) {
    RouteTable routes;
    register_virtual_cable_routes(routes, std::move(options));
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/install_vbcable";
    HttpHandler handler;
    EXPECT_EQ(routes.find(request, &handler), RouteTable::Match::kFound);
    return Json::parse(handler(request).body);
  };
  // Captured by reference, so the copies of `microphone` in both option sets add to the same
  // count.
  int microphone_calls = 0;
  auto microphone = [&] {
    ++microphone_calls;
    return platform::VirtualMicResult{std::nullopt, "PulseAudio: connection refused"};
  };
  VirtualCableOptions driver;
  driver.kind = platform::VirtualCableKind::kDriverInstaller;
  driver.ensure_microphone = microphone;
  driver.install_driver = [] { return InstallOutcome{false, "Installer signature check failed"}; };
  EXPECT_EQ(post(driver),
            (Json{{"success", false}, {"error", "Installer signature check failed"}}));
  driver.install_driver = [] { return InstallOutcome{true, {}}; };
  // The comparison is exact: a success carries no "error" key.
  EXPECT_EQ(post(driver), (Json{{"success", true}}));
  // With a driver installer, neither the failure nor the success above may fall back on the sound
  // server.
  EXPECT_EQ(microphone_calls, 0);

  VirtualCableOptions objects;
  objects.kind = platform::VirtualCableKind::kSoundServerObjects;
  objects.ensure_microphone = microphone;
  // This would answer success, so the failure expected below proves that the driver path was not
  // taken.
  objects.install_driver = [] { return InstallOutcome{true, {}}; };
  EXPECT_EQ(post(objects), (Json{{"success", false}, {"error", "PulseAudio: connection refused"}}));
  EXPECT_EQ(microphone_calls, 1);
}

}  // namespace
}  // namespace tavro
