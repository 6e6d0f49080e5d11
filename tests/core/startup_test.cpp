/*
 * Covers what happens around the program's start: reading the arguments, ending early for help,
 * version or a refusal, clearing leftover files and warning about absent administrator rights. The
 * argument parsers are called directly, and the built program is then run as a child process to
 * check its exit code and output. The leftover test works in temporary folders and reads the log.
 * The warning test runs on a fake clock, where the test and the warning's thread must take turns.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "base/version.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace tavro {
namespace {
using tavro::testing::LogCapture;
using tavro::testing::TempDir;
using tavro::testing::write_file;
namespace fs = std::filesystem;

// parse_switches passes over what it does not know without an error, and matches whole words only:
// "--hidden=1" and "-hidden" do not set hidden.
TEST(Startup, Switches) {
  Switches s = parse_switches({"--hidden", "x", "--update-wait"});
  EXPECT_TRUE(s.hidden);
  EXPECT_TRUE(s.update_wait);
  EXPECT_FALSE(s.query_audio);
  s = parse_switches({"--hidden=1", "-hidden", "--query-audio"});
  EXPECT_FALSE(s.hidden);
  EXPECT_TRUE(s.query_audio);
}

// Unlike parse_switches, this parser refuses unknown words and reports the first one: with "x" and
// "--bad" the error names "x". It reads on after a refusal, which is how "--help" following
// "--nope" still sets help.
TEST(Startup, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
    std::string error;
  };
  const Case cases[] = {
      {{}, false, false, ""},
      {{"--hidden", "--virtual-deck", "--open", "--update-wait"}, false, false, ""},
      {{"--help"}, true, false, ""},
      {{"--hidden", "-h"}, true, false, ""},
      {{"--version"}, false, true, ""},
      {{"--hiden"}, false, false, "unknown option: --hiden"},
      {{"--hidden=1"}, false, false, "unknown option: --hidden=1"},
      {{"--hidden", "x", "--bad"}, false, false, "unexpected argument: x"},
      // A refusal wins over --help: the usage then goes with the error.
      {{"--nope", "--help"}, true, false, "unknown option: --nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
    EXPECT_EQ(line.error, c.error);
  }
}

// The program itself: --help, --version and a refusal end at once, before any set-up (no
// data folder is made, no port is taken).
TEST(Startup, ProgramPrintsAndEndsWithoutStarting) {
  TempDir home;
  // Every folder the program could make its data in points into `home`.
  platform::Environment env;
  // Variables that will be set again are left out first, so the child gets one value for each
  // name. rfind(prefix, 0) != 0 means "does not start with", which drops the whole XDG_ family.
  for (const auto& [name, value] : platform::current_environment()) {
    if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "APPDATA" && name != "LOCALAPPDATA")
      env.emplace_back(name, value);
  }
  for (const char* name :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "APPDATA", "LOCALAPPDATA"})
    env.emplace_back(name, home.path().string());
  struct Case {
    std::string arg;
    int exit_code;
    std::string first_line;
  };
  const Case cases[] = {{"--help", 0, "Usage: tavro"},
                        {"--version", 0, std::string("Tavro ") + VERSION},
                        {"--frobnicate", 2, "tavro: unknown option: --frobnicate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    platform::ChildOptions o;
    o.args = {c.arg};
    o.environment = env;
    // The refusal is then found in the same lines whichever stream the program prints it to.
    o.merge_stderr = true;
    const platform::ProcessResult r = platform::run_process(TAVRO_EXE, o, std::chrono::seconds(20));
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_TRUE(r.exit_code.has_value());
    EXPECT_EQ(*r.exit_code, c.exit_code);
    // Must be an ASSERT, since front() on an empty list is undefined.
    ASSERT_FALSE(r.lines.empty());
    // A match at position 0 is a starts-with test, so more text may follow, as after "Usage:
    // tavro".
    EXPECT_EQ(r.lines.front().rfind(c.first_line, 0), 0u) << r.lines.front();
    EXPECT_TRUE(fs::is_empty(home.path())) << "the program made files";
  }
}

TEST(Startup, LeftoverFiles) {
  const std::string summary = "[INIT] Cleaned up previous version backups and obsolete Action Log.";
  TempDir startup, data;
  // The startup folder is kept apart from the data folder, so the test can tell which of the two a
  // removal reached.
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
    // The summary line stands for leftovers in the startup folder; the data folder's log alone
    // does not bring it out. A new LogCapture is used in each block because the one before has
    // already seen the line.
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
    // A new runtime for each row, so its sink holds no notification from the row before.
    testing::RuntimeFixture fx(testing::FakeServices::Time::kFake);
    fx.services.set_admin(c.admin);
    // The jthread hands its own stop token to the lambda. It is declared after fx, so if an ASSERT
    // leaves the test early its destructor requests the stop and joins while the runtime still
    // exists.
    std::jthread toast([&](std::stop_token stop) { admin_warning_toast(fx.rt, stop); });
    // The clock may move only once the thread is asleep; moved earlier, the wait would start from
    // the later time and the sums below would be off.
    ASSERT_TRUE(fx.services.fake_clock().wait_for_sleepers(1));
    fx.services.advance(ADMIN_WARNING_DELAY - 1ms);
    ASSERT_TRUE(fx.services.fake_clock().wait_for_sleepers(1));  // still waiting
    EXPECT_TRUE(fx.sink->named("notification").empty());
    if (c.stop_early) {
      // The clock stays a millisecond short here, so the join below returns only if the stop
      // request itself ends the wait.
      toast.request_stop();
    } else {
      // Completes the delay: 4999 ms have passed, and this makes 5000.
      fx.services.advance(1ms);
    }
    // Joining before the sink is read means that no notification can still be on its way.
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
