// Self-update end to end on Linux: a loopback HTTPS update server with a test authority, the
// new version's portable folder as one archive signed by the minisign tool, the guardian that
// swaps the whole folder (executable, helpers, UI) and starts the new version, and the next
// start's clean-up.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include "app/startup.h"
#include "base/version.h"
#include "https_stub.h"
#include "test_support.h"
#include "update/guardian.h"
#include "update/update_service.h"

extern char** environ;

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::StubReply;
using testing::StubRequest;
using namespace std::chrono_literals;

int run(const std::string& command) { return std::system(command.c_str()); }

// A process that ends after `seconds`: the "old Tavro" the guardian waits for.
pid_t start_sleeper(const char* seconds) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
  posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
  return pid;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A portable install's folder as scripts/package lays it out, each file saying its version.
void lay_out(const fs::path& root, const std::string& version) {
  testing::write_file(root / "bin" / "tavro", version + " version");
  testing::write_file(root / "lib" / "tavro" / "tavro-window", version + " window host");
  testing::write_file(root / "lib" / "tavro" / "libtavro_tray.so", version + " tray module");
  testing::write_file(root / "share" / "tavro" / "templates" / "index.html", version + " UI");
  testing::write_file(root / "share" / "tavro" / "installed_as", "portable\n");
  testing::write_file(root / "bin" / "config.json", "{}");
}

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("minisign -G -W -f -p " + (dir / "release.pub").string() + " -s " +
                  (dir / "release.key").string() + " >/dev/null"),
              0);
    ASSERT_EQ(run("minisign -G -W -f -p " + (dir / "other.pub").string() + " -s " +
                  (dir / "other.key").string() + " >/dev/null"),
              0);
    // The installed version, with the user's data beside its executable.
    lay_out(root, "old");
    testing::write_file(root / "bin" / "config.json", R"({"mine": true})");
    testing::write_file(root / "bin" / "uploads" / "face.png", "my face");
    // The new version: its executable notes where it was started; the folder is padded past
    // the size floor with bytes that do not compress.
    const fs::path release = dir / "release" / "tavro";
    lay_out(release, "new");
    testing::write_file(release / "bin" / "tavro", "#!/bin/sh\npwd > started\n");
    fs::permissions(release / "bin" / "tavro", fs::perms::owner_all, fs::perm_options::add);
    std::string padding(platform::update_host().min_size + 1000, '\0');
    std::mt19937 bytes(7);
    for (char& c : padding) c = static_cast<char>(bytes());
    testing::write_file(release / "share" / "tavro" / "padding.bin", padding);
    pack(dir / "release", dir / "tavro");
    sign("release", dir / "tavro", dir / "tavro.minisig");
    stub.set_handler([this](const StubRequest& r) { return route(r); });
    stub.start();
  }

  // The archive `out` of the folders in `from`, as scripts/package makes it.
  void pack(const fs::path& from, const fs::path& out) {
    ASSERT_EQ(run("tar -C " + from.string() + " -czf " + out.string() + " ."), 0);
  }
  // The release's trusted comment names its version: "tavro <version> <system>".
  void sign(const std::string& key, const fs::path& file, const fs::path& sig,
            const std::string& comment = "tavro 2.0.0 linux-x86_64") {
    ASSERT_EQ(run("minisign -S -s " + (dir / (key + ".key")).string() + " -m " + file.string() +
                  " -x " + sig.string() + " -t '" + comment + "' >/dev/null"),
              0);
  }

  StubReply route(const StubRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/tavro/update.json") {
      return {200, Json{{"version", "2.0.0"}, {"url", stub.url("/tavro/tavro")}}.dump()};
    }
    if (path == "/tavro/tavro") return {200, testing::read_file(dir / "tavro")};
    if (path == "/tavro/tavro.minisig" && fs::exists(dir / "tavro.minisig"))
      return {200, testing::read_file(dir / "tavro.minisig")};
    return {404, "not found"};
  }

  UpdateOptions options() {
    UpdateOptions o;
    o.update_url = stub.url("/tavro/update.json");
    o.public_key = testing::read_file(dir / "release.pub");
    o.http = platform::make_http_client({stub.ca_file()});
    o.host = platform::update_host();
    o.temp_dir = dir.path();
    o.exit_process = [this] { exited = true; };
    o.launch_delay = 0ms;
    o.process_id = old_pid;
    return o;
  }
  // The running program's paths in the portable install.
  Paths paths() {
    Paths p = Paths::with(root / "share" / "tavro", root / "bin");
    p.STARTUP_DIR = root / "bin";
    p.executable_name = "tavro";
    p.packaged = true;
    p.install = InstallKind::kPortable;
    return p;
  }
  // Nothing of an update is left beside the install.
  void expect_nothing_beside() {
    EXPECT_FALSE(fs::exists(apps / "tavro.new"));
    EXPECT_FALSE(fs::exists(apps / "tavro.unpack"));
    EXPECT_FALSE(fs::exists(root / "bin" / "tavro_new"));
  }

  testing::TempDir dir;
  fs::path apps = dir / "apps";
  fs::path root = apps / "tavro";
  testing::HttpsStub stub{dir.path()};
  std::atomic<bool> exited{false};
  long old_pid = 0;
};

TEST_F(UpdateE2eTest, CheckThenInstallSwapsTheWholeFolderStartsItAndIsCleanedUpNextStart) {
  const pid_t sleeper = start_sleeper("1");
  old_pid = sleeper;
  UpdateService service(paths(), options());
  const Json check = service.check_update();
  EXPECT_EQ(check["latest"], "2.0.0");
  EXPECT_EQ(check["has_update"], true);
  EXPECT_EQ(check["install"], "portable");
  EXPECT_EQ(check["can_install"], true);

  testing::LogCapture log;
  EXPECT_EQ(service.do_update(Json::object()), (Json{{"success", true}}));
  EXPECT_TRUE(testing::wait_until([&] { return exited.load(); }));
  waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(log.contains(
      "[UPDATE] Transfer complete: " + std::to_string(fs::file_size(dir / "tavro")) + " bytes"));
  EXPECT_TRUE(log.contains("[UPDATE] Launching decoupled shell guardian v2..."));

  // The guardian waits for the old process, swaps the folders, and starts the new executable
  // in its folder.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(root / "bin" / "started"); }, 15s))
      << testing::read_file(root / "bin" / "update_sh_log.txt")
      << testing::read_file(apps / "tavro.bak" / "bin" / "update_sh_log.txt");
  EXPECT_EQ(testing::read_file(root / "bin" / "started"), (root / "bin").string() + "\n");
  // Everything of the new version: executable, helpers, UI.
  const fs::path release = dir / "release" / "tavro";
  for (const char* file : {"bin/tavro", "lib/tavro/tavro-window", "lib/tavro/libtavro_tray.so",
                           "share/tavro/templates/index.html"}) {
    EXPECT_EQ(testing::read_file(root / file), testing::read_file(release / file)) << file;
    EXPECT_NE(testing::read_file(apps / "tavro.bak" / file).find("old"), std::string::npos)
        << "the backup's " << file;
  }
  // The user's data came along; the backup keeps the old program.
  EXPECT_EQ(testing::read_file(root / "bin" / "config.json"), R"({"mine": true})");
  EXPECT_EQ(testing::read_file(root / "bin" / "uploads" / "face.png"), "my face");
  expect_nothing_beside();
  const auto transcript = lines_of(root / "bin" / "update_sh_log.txt");
  const std::vector<std::string> expected_starts = {
      "Guardian V2: Update started at ",
      "Target: " + root.string(),
      "New: " + (apps / "tavro.new").string(),
      "Waiting for process " + std::to_string(sleeper) + "...",
      "Process " + std::to_string(sleeper) + " finished. Starting swap.",
      "Swap attempt 1...",
      "Swap successful!",
      "Launching new version..."};
  ASSERT_EQ(transcript.size(), expected_starts.size());
  for (size_t i = 0; i < transcript.size(); ++i)
    EXPECT_EQ(transcript[i].rfind(expected_starts[i], 0), 0u) << transcript[i];

  // The new version's start removes the transcript beside the executable.
  remove_leftover_files(paths());
  EXPECT_FALSE(fs::exists(root / "bin" / "update_sh_log.txt"));
  EXPECT_TRUE(fs::exists(root / "bin" / "tavro"));
}

// A signed archive that is not a portable Tavro never replaces the install.
TEST_F(UpdateE2eTest, AnArchiveThatIsNotAPortableTavroIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // on the release folder's copy
  };
  const Case cases[] = {
      {"no install kind",
       [](const fs::path& r) { fs::remove(r / "tavro/share/tavro/installed_as"); }},
      {"a package's tree",
       [](const fs::path& r) {
         testing::write_file(r / "tavro/share/tavro/installed_as", "package");
       }},
      {"no executable", [](const fs::path& r) { fs::remove(r / "tavro/bin/tavro"); }},
      {"two folders", [](const fs::path& r) { fs::create_directories(r / "more"); }},
  };
  for (const Case& c : cases) {
    const fs::path copy = dir / "case";
    fs::remove_all(copy);
    fs::copy(dir / "release", copy, fs::copy_options::recursive);
    c.arrange(copy);
    pack(copy, dir / "tavro");
    sign("release", dir / "tavro", dir / "tavro.minisig");
    UpdateService service(paths(), options());
    EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/tavro")}}),
              (Json{{"success", false},
                    {"error", "Download failed (the update is not a portable Tavro)"}}))
        << c.name;
    expect_nothing_beside();
    EXPECT_EQ(testing::read_file(root / "bin" / "tavro"), "old version") << c.name;
  }
  EXPECT_FALSE(exited);
}

TEST_F(UpdateE2eTest, SignaturesFromAnyoneButTheReleaseKeyAreRefused) {
  testing::write_file(dir / "impostor", "x");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"another file's signature",
       [&] { sign("release", dir / "impostor", dir / "tavro.minisig"); }},
      {"another key", [&] { sign("other", dir / "tavro", dir / "tavro.minisig"); }},
      {"garbage",
       [&] { testing::write_file(dir / "tavro.minisig", "untrusted comment: x\n!!\n"); }},
      {"no signature file", [&] { fs::remove(dir / "tavro.minisig"); }},
  };
  for (const Case& c : cases) {
    c.arrange();
    UpdateService service(paths(), options());
    EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/tavro")}}),
              (Json{{"success", false}, {"error", "Download failed (signature check)"}}))
        << c.name;
    expect_nothing_beside();
  }
  // A build without a release key accepts nothing, even a good signature.
  sign("release", dir / "tavro", dir / "tavro.minisig");
  UpdateOptions keyless = options();
  keyless.public_key = "";
  const size_t asked = stub.requests().size();
  EXPECT_EQ(UpdateService(paths(), std::move(keyless))
                .do_update(Json{{"url", stub.url("/tavro/tavro")}})["error"],
            "Download failed (signature check)");
  EXPECT_EQ(stub.requests().size(), asked);  // refused before any download
  EXPECT_FALSE(exited);
}

// The version is part of what the release key signed: an older or equal release, which the
// key once signed as well, is refused, and so is a signature that names no version. Versions
// are compared as numbers (1.0.9 is older than 1.0.11).
TEST_F(UpdateE2eTest, SignedReleasesThatAreNotNewerAreRefused) {
  struct Case {
    std::string comment;
    std::string error;
  };
  const std::string running = VERSION;
  const Case cases[] = {
      {"tavro 1.0.10 linux-x86_64",
       "Download failed (version 1.0.10 is not newer than this version " + running + ")"},
      {"tavro 1.0.9",
       "Download failed (version 1.0.9 is not newer than this version " + running + ")"},
      {"tavro " + running,
       "Download failed (version " + running + " is not newer than this version " + running + ")"},
      {"tavro test", "Download failed (signature check)"},
      {"timestamp:1700000000\tfile:tavro", "Download failed (signature check)"},
  };
  for (const Case& c : cases) {
    sign("release", dir / "tavro", dir / "tavro.minisig", c.comment);
    UpdateService service(paths(), options());
    testing::LogCapture log;
    EXPECT_EQ(service.do_update(Json{{"url", stub.url("/tavro/tavro")}}),
              (Json{{"success", false}, {"error", c.error}}))
        << c.comment;
    EXPECT_TRUE(log.contains_prefix("[UPDATE] ")) << c.comment;
    expect_nothing_beside();
    EXPECT_EQ(testing::read_file(root / "bin" / "tavro"), "old version") << c.comment;
  }
  EXPECT_FALSE(exited);
}

// A plain-HTTP address is refused before anything is fetched, even from a manifest.
TEST_F(UpdateE2eTest, AnHttpAddressIsRefused) {
  std::string plain = stub.url("/tavro/tavro");
  ASSERT_EQ(plain.rfind("https://", 0), 0u);
  plain.erase(4, 1);
  UpdateService service(paths(), options());
  const Json refused{
      {"success", false},
      {"error", "Download failed (only https:// addresses are accepted, not http://)"}};
  EXPECT_EQ(service.do_update(Json{{"url", plain}}), refused);
  EXPECT_TRUE(stub.requests().empty());
  expect_nothing_beside();
  EXPECT_FALSE(exited);
}

TEST_F(UpdateE2eTest, ALocalManifestThatStallsIsAbandoned) {
  // Opening a pipe nobody writes to blocks, as a share that has gone away would.
  const fs::path stalled = dir / "stalled.json";
  ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  UpdateOptions o = options();
  o.update_url = stalled.string();
  UpdateService service(paths(), std::move(o));
  const Json reply = service.check_update();
  EXPECT_EQ(reply["success"], false);
  EXPECT_TRUE(stub.requests().empty());
  // Let the abandoned reader finish.
  std::ofstream(stalled) << "{}";
}

// The new folder is not there yet when the guardian starts: the first move is made once,
// the second retried until the folder comes. Old data that lived elsewhere (no config.json
// beside the old executable) is not redirected into the new folder.
TEST_F(UpdateE2eTest, GuardianRetriesUntilTheNewFolderCanBeMovedIn) {
  const pid_t gone = start_sleeper("0");
  waitpid(gone, nullptr, 0);
  fs::remove(root / "bin" / "config.json");
  const fs::path release = dir / "release" / "tavro";
  const fs::path script = dir / "guardian.sh";
  testing::write_file(
      script, posix_folder_guardian({root / "bin" / "update_sh_log.txt", root, apps / "tavro.new",
                                     apps / "tavro.bak", "tavro", gone}));
  ASSERT_EQ(platform::start_guardian(script), "");
  std::this_thread::sleep_for(3500ms);
  fs::rename(release, apps / "tavro.new");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(root / "bin" / "started"); }, 10s));
  const auto transcript = lines_of(root / "bin" / "update_sh_log.txt");
  int failed = 0, succeeded = 0;
  for (const auto& line : transcript) {
    if (line.rfind("Swap failed: ", 0) == 0) ++failed;
    if (line == "Swap successful!") ++succeeded;
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(testing::read_file(apps / "tavro.bak" / "bin" / "tavro"), "old version");
  EXPECT_EQ(testing::read_file(root / "lib" / "tavro" / "tavro-window"), "new window host");
  EXPECT_EQ(testing::read_file(root / "bin" / "uploads" / "face.png"), "my face");
  EXPECT_FALSE(fs::exists(root / "bin" / "config.json"));
}

}  // namespace
}  // namespace tavro
