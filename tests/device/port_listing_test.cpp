#include "device/port_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

TEST(RegisteredDecks, SkipsDeadUnreadableAndForeignEntries) {
  TempDir dir;
  std::string err;
  auto gone = platform::ChildProcess::start("/bin/true", {}, &err);
  ASSERT_TRUE(gone) << err;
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

TEST(RegisteredDecks, RegistryDirectoryCanBeChosenByEnvironment) {
  ::setenv("TAVRO_REGISTRY_DIR", "/tmp/tavro-registry-test", 1);
  EXPECT_EQ(deck_registry_dir(), std::filesystem::path("/tmp/tavro-registry-test"));
  ::unsetenv("TAVRO_REGISTRY_DIR");
  EXPECT_FALSE(deck_registry_dir().empty());
}

TEST(ChildProcess, ReadsOutputAndTerminates) {
  std::string err;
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
