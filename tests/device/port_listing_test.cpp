/*
 * Checks which decks the registry listing reports, and the child process class that supplies some
 * of the process ids. The listing tests write small JSON entries into a temporary folder, pass
 * that folder to list_registered_decks and compare what comes back. Whether an entry counts
 * depends on the process it names, so the tests use their own id for a live deck and an exited
 * child's id for a dead one. One test swaps the registry folder through the environment.
 */
#include "device/port_listing.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

TEST(RegisteredDecks, SkipsDeadUnreadableAndForeignEntries) {
  TempDir dir;
  std::string err;
  auto gone = platform::ChildProcess::start("/bin/true", {}, &err);
  ASSERT_TRUE(gone) << err;
  // Read while the handle still exists, because the reset below gives it up and the entry in
  // deck-2.json needs the number.
  const long dead_pid = gone->pid();
  gone.reset();  // reaped
  const long self = static_cast<long>(::getpid());
  auto entry = [](const std::string& port, long pid) {
    return nlohmann::json{{"port", port},
                          {"description", "Tavro Virtual Deck (" + port + ")"},
                          {"pid", pid},
                          {"http_port", 1}}
        .dump();
  };
  // Only this entry may be listed. Each of the other four has one defect: a dead process, text
  // that is not JSON, a live pid without a port, and a complete entry whose file name does not
  // start with "deck-".
  write_file(dir / ("deck-" + std::to_string(self) + ".json"), entry("/dev/pts/71", self));
  write_file(dir / "deck-2.json", entry("/dev/pts/72", dead_pid));
  write_file(dir / "deck-3.json", "{not json");
  write_file(dir / "deck-4.json", nlohmann::json{{"pid", self}}.dump());
  write_file(dir / "other.json", entry("/dev/pts/75", self));
  std::vector<platform::SerialPortInfo> decks = list_registered_decks(dir.path());
  ASSERT_EQ(decks.size(), 1u);
  EXPECT_EQ(decks[0].name, "/dev/pts/71");
  EXPECT_EQ(decks[0].description, "Tavro Virtual Deck (/dev/pts/71)");
  EXPECT_TRUE(list_registered_decks(dir / "absent").empty());
}

// A deck killed a moment ago may not be reaped by its parent yet; its terminal is already
// closed and its number free for another program, so its entry must not be listed.
TEST(RegisteredDecks, SkipsADeckThatEndedButIsNotReapedYet) {
  TempDir dir;
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit leaves the child without running the exit handlers or flushing the buffers copied from
  // the test program.
  if (zombie == 0) ::_exit(0);
  // The child needs a moment to end, so this waits at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && platform::process_alive(zombie); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_alive(zombie));
  // Signal 0 delivers nothing and only asks whether the id exists, which holds for a zombie too.
  // That is why kill alone cannot tell that the deck has ended.
  EXPECT_EQ(::kill(zombie, 0), 0) << "not reaped yet, so the id is still taken";
  write_file(dir / "deck-1.json",
             nlohmann::json{{"port", "/dev/pts/73"}, {"pid", static_cast<long>(zombie)}}.dump());
  // Must come before waitpid: once reaped, the child would be an ordinary dead process, the case
  // covered above.
  EXPECT_TRUE(list_registered_decks(dir.path()).empty());
  ::waitpid(zombie, nullptr, 0);
}

// The registry may sit in the shared temporary folder: what another account planted there
// (a folder, or an entry naming its own terminal) is skipped and said, never listed.
TEST(RegisteredDecks, SkipsWhatIsNotTheUsersOwn) {
  TempDir dir;
  const long self = static_cast<long>(::getpid());
  const std::string entry = nlohmann::json{{"port", "/dev/pts/71"}, {"pid", self}}.dump();
  const fs::path mine = dir / "mine";
  write_file(mine / "deck-1.json", entry);

  // A folder that others may write in is not read at all.
  ::chmod(mine.c_str(), 0777);
  std::vector<std::string> skipped;
  EXPECT_TRUE(list_registered_decks(mine, &skipped).empty());
  EXPECT_EQ(skipped, std::vector<std::string>{mine.string() + ": writable by others"});
  ::chmod(mine.c_str(), 0755);
  // The same entry is listed once the mode is 0755, so the permissions alone caused the skip.
  EXPECT_EQ(list_registered_decks(mine).size(), 1u);

  // Returns from the test here, with the permission checks above already done.
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // First pass: only deck-2.json changes owner, so one deck is left. Second pass: the folder
  // itself does, so none is, and the one message names the folder.
  for (const bool whole_folder : {false, true}) {
    const fs::path registry = dir / "registry";
    fs::remove_all(registry);
    write_file(registry / "deck-1.json", entry);
    write_file(registry / "deck-2.json",
               nlohmann::json{{"port", "/dev/pts/99"}, {"pid", self}}.dump());
    const fs::path planted = whole_folder ? registry : registry / "deck-2.json";
    ASSERT_EQ(::chown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << planted;
    // Drops the message of the check before, so the comparison below covers this call alone.
    skipped.clear();
    const auto decks = list_registered_decks(registry, &skipped);
    EXPECT_EQ(decks.size(), whole_folder ? 0u : 1u) << planted;
    for (const auto& d : decks) EXPECT_EQ(d.name, "/dev/pts/71");
    EXPECT_EQ(skipped, std::vector<std::string>{planted.string() + ": owned by user " +
                                                std::to_string(nobody->pw_uid)});
  }
}

TEST(RegisteredDecks, RegistryDirectoryCanBeChosenByEnvironment) {
  ::setenv("TAVRO_REGISTRY_DIR", "/tmp/tavro-registry-test", 1);
  platform::Services& system = platform::default_services();
  EXPECT_EQ(system.deck_registry_dir(), std::filesystem::path("/tmp/tavro-registry-test"));
  ::unsetenv("TAVRO_REGISTRY_DIR");
  EXPECT_FALSE(system.deck_registry_dir().empty());
}

TEST(ChildProcess, ReadsOutputAndTerminates) {
  std::string err;
  // exec replaces the shell with sleep under the same pid, so terminate ends the sleeping process
  // itself and leaves no orphan.
  auto child =
      platform::ChildProcess::start("/bin/sh", {"-c", "echo 'hello world'; exec sleep 30"}, &err);
  ASSERT_TRUE(child) << err;
  EXPECT_EQ(child->read_line(5s), "hello world");
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(platform::process_alive(child->pid()));
  child->terminate();
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(platform::ChildProcess::start("/nonexistent/program", {}, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace tavro
