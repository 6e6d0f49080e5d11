#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/paths.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {
using tavro::testing::LogCapture;
using tavro::testing::TempDir;
using tavro::testing::write_file;
namespace fs = std::filesystem;

TEST(Startup, Switches) {
  Switches s = parse_switches({"--hidden", "x", "--update-wait"});
  EXPECT_TRUE(s.hidden);
  EXPECT_TRUE(s.update_wait);
  EXPECT_FALSE(s.query_audio);
  s = parse_switches({"--hidden=1", "-hidden", "--query-audio"});
  EXPECT_FALSE(s.hidden);
  EXPECT_TRUE(s.query_audio);
}

TEST(Startup, LeftoverFiles) {
  const std::string summary = "[INIT] Cleaned up previous version backups and obsolete Action Log.";
  TempDir startup, data;
  Paths p = Paths::with(data.path(), data.path());
  p.STARTUP_DIR = startup.path();
  const auto names = platform::leftover_file_names(p.executable_name);
  ASSERT_EQ(names.front(), p.executable_name + ".bak");

  {  // nothing to remove: no line
    LogCapture log;
    remove_leftover_files(p);
    EXPECT_FALSE(log.contains(summary));
  }
  {  // the update leftovers and both action logs go; other files stay
    for (const auto& n : names) write_file(startup / n, "x");
    write_file(data / "action_log.txt", "x");
    write_file(startup / "keep.txt", "x");
    LogCapture log;
    remove_leftover_files(p);
    EXPECT_TRUE(log.contains(summary));
    for (const auto& n : names) EXPECT_FALSE(fs::exists(startup / n)) << n;
    EXPECT_FALSE(fs::exists(data / "action_log.txt"));
    EXPECT_TRUE(fs::exists(startup / "keep.txt"));
  }
  {  // only action_log.txt in DATA_DIR: removed without the line
    write_file(data / "action_log.txt", "x");
    LogCapture log;
    remove_leftover_files(p);
    EXPECT_FALSE(log.contains(summary));
    EXPECT_FALSE(fs::exists(data / "action_log.txt"));
  }
}

}  // namespace
}  // namespace tavro

namespace tavro {
namespace {

// The warning waits its 5 s on the runtime's clock: nothing a moment before, then one
// notification without administrator rights, none with them, none when stopped meanwhile.
TEST(Startup, AdminWarningToast) {
  using namespace std::chrono_literals;
  struct Case {
    bool admin, stop_early, warned;
  };
  for (const Case c :
       {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "admin " << c.admin << ", stop " << c.stop_early);
    testing::RuntimeFixture fx(testing::FakeServices::Time::kFake);
    fx.services.set_admin(c.admin);
    std::jthread toast([&](std::stop_token stop) { admin_warning_toast(fx.rt, stop); });
    ASSERT_TRUE(fx.services.fake_clock().wait_for_sleepers(1));
    fx.services.advance(ADMIN_WARNING_DELAY - 1ms);
    ASSERT_TRUE(fx.services.fake_clock().wait_for_sleepers(1));  // still waiting
    EXPECT_TRUE(fx.sink->named("notification").empty());
    if (c.stop_early) {
      toast.request_stop();
    } else {
      fx.services.advance(1ms);
    }
    toast.join();
    const auto sent = fx.sink->named("notification");
    if (!c.warned) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*sent[0].payload,
              (Json{{"title", "Missing Admin Rights"},
                    {"message",
                     "Please run the application as administrator for Smart Profiles and "
                     "macros to function correctly."},
                    {"type", "warning"}}));
  }
}

}  // namespace
}  // namespace tavro
