// A process that saves in a loop is killed at random moments; the file must always be one of
// the complete states it saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/config.h"
#include "test_support.h"

namespace tavro {
namespace {
using tavro::testing::read_file;
using tavro::testing::TempDir;

std::string expected_for(const std::string& title) {
  DeckState s;
  s.set_slot(s.get_current_grid(), "0", make_record(Json{{"title", title}}));
  return config_text(s.config_document());
}

TEST(ConfigCrash, KilledSaverLeavesACompleteFile) {
  TempDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  const auto config = dir.path() / "config.json";
  int checked = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(SAVE_LOOP_EXE, SAVE_LOOP_EXE, dir.path().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (round == 0) {  // the first saver runs until its first save, however slow the machine
      for (int i = 0; i < 1000 && !std::filesystem::exists(config); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself, status " << status;
    if (!std::filesystem::exists(config)) continue;  // killed before its first save
    const std::string text = read_file(config);
    Json doc;
    ASSERT_NO_THROW(doc = Json::parse(text)) << "round " << round << ": " << text;
    const std::string title = doc["main"]["0"]["title"].get<std::string>();
    ASSERT_EQ(text, expected_for(title)) << "round " << round;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace tavro
