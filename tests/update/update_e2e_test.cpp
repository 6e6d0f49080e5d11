// Self-update end to end on Linux: a loopback HTTPS update server with a test authority, a
// new executable signed by the minisign tool, the guardian that swaps the files and starts
// the new version, and the next start's clean-up.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/startup.h"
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

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    ASSERT_EQ(run("minisign -G -W -f -p " + (dir / "release.pub").string() + " -s " +
                  (dir / "release.key").string() + " >/dev/null"),
              0);
    ASSERT_EQ(run("minisign -G -W -f -p " + (dir / "other.pub").string() + " -s " +
                  (dir / "other.key").string() + " >/dev/null"),
              0);
    // The new version: a script that notes where it was started, padded past the floor.
    std::string program = "#!/bin/sh\npwd > started\n#";
    program.append(platform::update_host().min_size + 1000, 'p');
    program += "\n";
    testing::write_file(dir / "tavro", program);
    fs::permissions(dir / "tavro", fs::perms::owner_all, fs::perm_options::add);
    sign("release", dir / "tavro", dir / "tavro.minisig");
    testing::write_file(app / "tavro", "old version");
    stub.set_handler([this](const StubRequest& r) { return route(r); });
    stub.start();
  }

  void sign(const std::string& key, const fs::path& file, const fs::path& sig) {
    ASSERT_EQ(run("minisign -S -s " + (dir / (key + ".key")).string() + " -m " + file.string() +
                  " -x " + sig.string() + " -t 'tavro test' >/dev/null"),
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
  Paths paths() {
    Paths p = Paths::with(dir.path(), app);
    p.STARTUP_DIR = app;
    p.executable_name = "tavro";
    return p;
  }

  testing::TempDir dir;
  fs::path app = dir / "app";
  testing::HttpsStub stub{dir.path()};
  std::atomic<bool> exited{false};
  long old_pid = 0;
};

TEST_F(UpdateE2eTest, CheckThenInstallSwapsStartsAndIsCleanedUpNextStart) {
  const pid_t sleeper = start_sleeper("1");
  old_pid = sleeper;
  UpdateService service(paths(), options());
  const Json check = service.check_update();
  EXPECT_EQ(check["latest"], "2.0.0");
  EXPECT_EQ(check["has_update"], true);

  testing::LogCapture log;
  EXPECT_EQ(service.do_update(Json::object()), (Json{{"success", true}}));
  EXPECT_TRUE(testing::wait_until([&] { return exited.load(); }));
  waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(log.contains(
      "[UPDATE] Transfer complete: " + std::to_string(fs::file_size(dir / "tavro")) + " bytes"));

  // The guardian waits for the old process, swaps, and starts the new one in its folder.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(app / "started"); }, 15s))
      << testing::read_file(app / "update_sh_log.txt");
  EXPECT_EQ(testing::read_file(app / "started"), app.string() + "\n");
  EXPECT_EQ(testing::read_file(app / "tavro"), testing::read_file(dir / "tavro"));
  EXPECT_EQ(testing::read_file(app / "tavro.bak"), "old version");
  EXPECT_FALSE(fs::exists(app / "tavro_new"));
  const auto transcript = lines_of(app / "update_sh_log.txt");
  const std::vector<std::string> expected_starts = {
      "Guardian V2: Update started at ",
      "Target: " + (app / "tavro").string(),
      "New: " + (app / "tavro_new").string(),
      "Waiting for process " + std::to_string(sleeper) + "...",
      "Process " + std::to_string(sleeper) + " finished. Starting swap.",
      "Swap attempt 1...",
      "Swap successful!",
      "Launching new version..."};
  ASSERT_EQ(transcript.size(), expected_starts.size());
  for (size_t i = 0; i < transcript.size(); ++i)
    EXPECT_EQ(transcript[i].rfind(expected_starts[i], 0), 0u) << transcript[i];

  // The new version's start removes the leftovers beside the executable.
  remove_leftover_files(paths());
  EXPECT_FALSE(fs::exists(app / "tavro.bak"));
  EXPECT_FALSE(fs::exists(app / "update_sh_log.txt"));
  EXPECT_TRUE(fs::exists(app / "tavro"));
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
    EXPECT_FALSE(fs::exists(app / "tavro_new")) << c.name;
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

TEST_F(UpdateE2eTest, GuardianRetriesWhileTheOldFileCannotBeMoved) {
  const pid_t gone = start_sleeper("0");
  waitpid(gone, nullptr, 0);
  testing::write_file(app / "tavro_new", "#!/bin/sh\npwd > started\n");
  fs::permissions(app / "tavro_new", fs::perms::owner_all, fs::perm_options::add);
  // A non-empty folder where the backup goes: the first move fails until it is gone.
  testing::write_file(app / "tavro.bak" / "held", "x");
  const fs::path script = dir / "guardian.sh";
  testing::write_file(script, posix_guardian({app / "update_sh_log.txt", app / "tavro",
                                              app / "tavro_new", gone, app}));
  ASSERT_EQ(platform::start_guardian(script), "");
  std::this_thread::sleep_for(3500ms);
  fs::remove_all(app / "tavro.bak");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(app / "started"); }, 10s));
  const auto transcript = lines_of(app / "update_sh_log.txt");
  int failed = 0, succeeded = 0;
  for (const auto& line : transcript) {
    if (line.rfind("Swap failed: ", 0) == 0) ++failed;
    if (line == "Swap successful!") ++succeeded;
  }
  EXPECT_GE(failed, 1);
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(testing::read_file(app / "tavro.bak"), "old version");
}

}  // namespace
}  // namespace tavro
