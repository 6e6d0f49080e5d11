// The real program starter on Linux: words reach the program as written, with no shell in
// between, and a missing program is reported.
#include <gtest/gtest.h>

#include "platform/process_launcher.h"
#include "test_support.h"

namespace tavro::platform {
namespace {

TEST(ProcessLauncherLinux, StartsTheProgramWithItsWordsAndNoShell) {
  testing::TempDir dir;
  auto launcher = make_process_launcher();
  const std::string d = dir.path().string();
  EXPECT_EQ(launcher->start("touch '" + d + "/a b' \"" + d + "/$HOME\" " + d + "/c\\;x"), "");
  EXPECT_TRUE(testing::wait_until([&] {
    return std::filesystem::exists(dir / "a b") && std::filesystem::exists(dir / "$HOME") &&
           std::filesystem::exists(dir / "c;x");
  }));
}

TEST(ProcessLauncherLinux, ReportsWhatCannotStart) {
  auto launcher = make_process_launcher();
  EXPECT_NE(launcher->start("tavro-no-such-program-xyz --flag"), "");
  EXPECT_NE(launcher->start("app 'unterminated"), "");
  EXPECT_NE(launcher->start("   "), "");
}

}  // namespace
}  // namespace tavro::platform
