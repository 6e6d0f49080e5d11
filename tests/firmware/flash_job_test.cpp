// The flash job without a deck: the route's refusals, the tool's failure code, a tool that
// cannot be started, a port that disappears during the waits, and a second request while a
// job runs. Waits are shortened; the stand-in tool is found on PATH.
#include <gtest/gtest.h>

#include "../device/pty_deck.h"
#include "device/device_link.h"
#include "firmware/firmware_subsystem.h"
#include "flash_test_support.h"
#include "http/route_table.h"
#include "platform/process.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::flash_done;
using testing::flash_events;
using testing::FlashEvents;
using testing::wait_until;

class FlashJobTest : public ::testing::Test {
 protected:
  FlashJobTest() {
    // Workspaces go to a folder of the test's own, so "removed" can be checked.
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    use_job(quick_options());
  }
  ~FlashJobTest() override {
    job_.reset();
    if (old_tmp_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmp_.c_str(), 1);
  }

  Json call(const std::string& method, const std::string& path) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    HttpHandler handler;
    EXPECT_EQ(routes_.find(req, &handler), RouteTable::Match::kFound);
    return Json::parse(handler(req).body);
  }
  Json post_flash() { return call("POST", "/api/flash"); }
  bool status_running() { return call("GET", "/api/flash/status").at("running").get<bool>(); }
  // A job of the fixture's with other options (and the routes on it).
  void use_job(FlashJob::Options o) {
    routes_ = RouteTable();
    job_ = std::make_unique<FlashJob>(env_.deck, std::move(o));
    register_flash_routes(routes_, *job_);
  }
  FlashJob::Options quick_options() const {
    FlashJob::Options o;
    o.prepare_wait = std::chrono::milliseconds(10);
    o.release_wait = std::chrono::milliseconds(200);
    return o;
  }
  void wait_done() {
    ASSERT_TRUE(wait_until([&] { return flash_done(*env_.sink); }, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return !env_.deck.is_flashing(); }));
  }
  // The flash events after the first `mark` ones.
  FlashEvents events_since(size_t mark) const {
    FlashEvents ev = flash_events(*env_.sink);
    ev.erase(ev.begin(), ev.begin() + static_cast<long>(std::min(mark, ev.size())));
    return ev;
  }
  void wait_done_since(size_t mark) {
    ASSERT_TRUE(wait_until(
        [&] {
          const FlashEvents ev = events_since(mark);
          return !ev.empty() && ev.back().first == "flash_done";
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([&] { return !env_.deck.is_flashing(); }));
  }
  bool workspace_left() const {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("tavro-flash-", 0) == 0) return true;
    return false;
  }
  void set_port(const std::string& port) { env_.rt.state.set(&StateFields::port, port); }

  testing::TempDir tmp_;
  std::string old_tmp_;
  testing::RuntimeFixture env_;
  RouteTable routes_;
  std::unique_ptr<FlashJob> job_;
};

TEST_F(FlashJobTest, ToolFailureIsReportedWithItsCodeAfterTheWholeTranscript) {
  testing::StandInTool tool(2);
  set_port("/dev/ttyUSB7");
  EXPECT_EQ(post_flash(), (Json{{"success", true}}));
  EXPECT_TRUE(env_.deck.is_flashing());
  wait_done();
  EXPECT_EQ(flash_events(*env_.sink),
            testing::expected_run(tool.tool().string(), "/dev/ttyUSB7", 2));
  const std::vector<std::string> args = tool.args();
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"compile", "--fqbn", "esp32:esp32:esp32da", "--port",
                                      "/dev/ttyUSB7", "--upload"}));
  EXPECT_EQ(fs::path(args[6]).filename(), "Firmware.ino");
  EXPECT_EQ(fs::path(args[6]).parent_path().filename(), "Firmware");
  EXPECT_EQ(tool.recorded("sketch.txt"), "same");
  EXPECT_FALSE(workspace_left());
  // The environment is passed on unchanged.
  const std::vector<std::string> env = tool.env();
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("PATH=") + std::getenv("PATH")),
            env.end());
}

TEST_F(FlashJobTest, AMissingToolIsSaidAtOnceAndTheDeckIsNotLetGo) {
  FlashJob::Options o;
  o.prepare_wait = o.release_wait = std::chrono::milliseconds(10);
  o.find_tool = [] { return std::optional<fs::path>(); };
  FlashJob job(env_.deck, o);
  set_port("/dev/ttyUSB7");
  EXPECT_EQ(job.request(), FlashJob::kNoTool);
  EXPECT_FALSE(env_.deck.is_flashing());
  EXPECT_FALSE(job.running());
  EXPECT_TRUE(flash_events(*env_.sink).empty());
  EXPECT_FALSE(workspace_left());
}

TEST_F(FlashJobTest, ToolThatCannotStartEndsThroughTheExceptionPath) {
  testing::TempDir empty;
  FlashJob::Options o;
  o.prepare_wait = o.release_wait = std::chrono::milliseconds(10);
  // Found at first, gone by the time it is started.
  o.find_tool = [&] { return std::optional<fs::path>(empty / "arduino-cli"); };
  FlashJob job(env_.deck, o);
  set_port("/dev/ttyUSB7");
  EXPECT_EQ(job.request(), "");
  wait_done();
  const FlashEvents ev = flash_events(*env_.sink);
  ASSERT_GE(ev.size(), 8u);
  EXPECT_EQ(ev[5].second["line"], "Debug: Toolkit found at " + (empty / "arduino-cli").string());
  const std::string exception = ev[ev.size() - 2].second["line"];
  EXPECT_EQ(exception.rfind("EXCEPTION: ", 0), 0u) << exception;
  EXPECT_NE(exception.find("arduino-cli"), std::string::npos) << exception;
  EXPECT_EQ(ev.back(), (std::pair<std::string, Json>{"flash_done", Json{{"success", false}}}));
  for (const auto& e : ev) EXPECT_NE(e.first, "flash_warning");
  EXPECT_FALSE(workspace_left());
}

TEST_F(FlashJobTest, NoPortIsRefusedByTheRouteAndInsideTheJob) {
  testing::StandInTool tool;
  EXPECT_EQ(post_flash(), (Json{{"success", false}, {"error", "No device connected to flash!"}}));
  EXPECT_FALSE(env_.deck.is_flashing());
  EXPECT_TRUE(flash_events(*env_.sink).empty());

  // The port is forgotten while the job waits for its release.
  set_port("/dev/ttyUSB7");
  EXPECT_EQ(post_flash(), (Json{{"success", true}}));
  set_port("");
  wait_done();
  const FlashEvents ev = flash_events(*env_.sink);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].second["line"],
            "ERROR: No active COM port detected. Connect device first.");
  EXPECT_EQ(ev.back().second, (Json{{"success", false}, {"error", "No port"}}));
  for (const auto& e : ev) EXPECT_NE(e.first, "flash_warning");
  EXPECT_TRUE(tool.args().empty());
  EXPECT_FALSE(workspace_left());
}

TEST_F(FlashJobTest, SecondRequestWhileAJobRunsIsRefused) {
  testing::StandInTool tool;
  setenv("STANDIN_DELAY", "1", 1);
  set_port("/dev/ttyUSB7");
  EXPECT_EQ(post_flash(), (Json{{"success", true}}));
  EXPECT_EQ(post_flash(), (Json{{"success", false}, {"error", FlashJob::kBusy}}));
  // Still refused while the tool runs.
  ASSERT_TRUE(wait_until([&] { return !tool.args().empty(); }));
  EXPECT_EQ(post_flash(), (Json{{"success", false}, {"error", FlashJob::kBusy}}));
  wait_done();
  unsetenv("STANDIN_DELAY");
  int done = 0;
  for (const auto& e : flash_events(*env_.sink)) done += e.first == "flash_done";
  EXPECT_EQ(done, 1);
  // Once it ended, the next request starts a new job.
  EXPECT_EQ(post_flash(), (Json{{"success", true}}));
  ASSERT_TRUE(wait_until([&] { return !env_.deck.is_flashing(); }, std::chrono::seconds(20)));
}

// A tool that never ends, with a child of its own holding the output open: the time limit
// or a cancel ends both, the job fails with its reason, and the status route follows.
TEST_F(FlashJobTest, HangingToolIsEndedWithItsChildByTheTimeLimitOrACancel) {
  struct Case {
    const char* name;
    bool cancel;
    std::string reason;
  };
  const Case cases[] = {
      {"time limit", false, "FAILED: Tool did not end within 1500 ms; it was stopped."},
      {"cancel", true, "FAILED: Cancelled; the tool was stopped."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = flash_events(*env_.sink).size();
    FlashJob::Options o = quick_options();
    o.time_limit = c.cancel ? std::chrono::minutes(10) : std::chrono::milliseconds(1500);
    use_job(o);
    testing::StandInTool tool;
    setenv("STANDIN_HANG", "1", 1);
    set_port("/dev/ttyUSB7");
    EXPECT_FALSE(status_running());
    ASSERT_EQ(post_flash(), (Json{{"success", true}}));
    EXPECT_TRUE(status_running());
    ASSERT_TRUE(wait_until([&] { return tool.recorded_pid("tool.txt") > 0; }));
    const long tool_pid = tool.recorded_pid("tool.txt");
    const long child_pid = tool.recorded_pid("child.txt");
    ASSERT_TRUE(platform::process_alive(child_pid));
    EXPECT_TRUE(status_running());
    if (c.cancel) {
      EXPECT_EQ(call("POST", "/api/flash/cancel"), (Json{{"success", true}}));
    }
    wait_done_since(mark);
    EXPECT_FALSE(status_running());
    ASSERT_TRUE(wait_until(
        [&] { return !platform::process_alive(tool_pid) && !platform::process_alive(child_pid); }));
    const FlashEvents ev = events_since(mark);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[ev.size() - 3].first, "flash_warning");
    EXPECT_EQ(ev[ev.size() - 2].second["line"], c.reason);
    EXPECT_EQ(ev.back().second, (Json{{"success", false}, {"error", "Flash failed"}}));
    EXPECT_FALSE(workspace_left());
    EXPECT_EQ(call("POST", "/api/flash/cancel"),
              (Json{{"success", false}, {"error", FlashJob::kNotRunning}}));
  }
}

// A cancel before the tool starts ends the job there; the tool never runs.
TEST_F(FlashJobTest, CancelBeforeTheToolStartsEndsTheJobThere) {
  FlashJob::Options o = quick_options();
  o.release_wait = std::chrono::minutes(10);
  use_job(o);
  testing::StandInTool tool;
  set_port("/dev/ttyUSB7");
  ASSERT_EQ(post_flash(), (Json{{"success", true}}));
  EXPECT_EQ(call("POST", "/api/flash/cancel"), (Json{{"success", true}}));
  wait_done();
  const FlashEvents ev = flash_events(*env_.sink);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].second["line"], "FAILED: Cancelled before the tool started.");
  EXPECT_EQ(ev.back().second, (Json{{"success", false}, {"error", "Flash failed"}}));
  for (const auto& e : ev) EXPECT_NE(e.first, "flash_warning");
  EXPECT_TRUE(tool.args().empty());
}

// The tool exits but leaves a child holding its output open: the job does not wait for
// that child, and ends it.
TEST_F(FlashJobTest, ChildLeftRunningByTheToolIsEndedOnceTheToolExits) {
  FlashJob::Options o = quick_options();
  o.output_after_exit = std::chrono::milliseconds(300);
  use_job(o);
  testing::StandInTool tool;
  setenv("STANDIN_LEAVE", "1", 1);
  set_port("/dev/ttyUSB7");
  ASSERT_EQ(post_flash(), (Json{{"success", true}}));
  wait_done();
  EXPECT_EQ(flash_events(*env_.sink),
            testing::expected_run(tool.tool().string(), "/dev/ttyUSB7", 0));
  const long child_pid = tool.recorded_pid("child.txt");
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(wait_until([&] { return !platform::process_alive(child_pid); }));
}

TEST_F(FlashJobTest, BoardWithoutTheFirmwareIsFlashedThroughTheSilentPortOnceReleased) {
  testing::PtyDeck silent(/*answer_ping=*/false);
  env_.services.set_serial_ports({{silent.port(), "USB Serial (ttyUSB0)"}});
  DeviceLink link(env_.deck, {});
  link.start_hardware_loop();
  ASSERT_TRUE(wait_until([&] { return env_.rt.state.get(&StateFields::port) == silent.port(); },
                         std::chrono::seconds(10)));
  // Asked while the link probes the port again: the probe gives it up for the job.
  const size_t pings = silent.count("PING");
  ASSERT_TRUE(wait_until([&] { return silent.count("PING") > pings; }, std::chrono::seconds(10)));
  testing::StandInTool tool;
  FlashJob job(env_.deck);  // the real waits, which the probe must fit in
  EXPECT_EQ(job.request(), "");
  wait_done();
  // The test's own end of the pseudo-terminal is the one descriptor left on it.
  EXPECT_EQ(tool.recorded("port_held.txt"), "1");
  const std::vector<std::string> args = tool.args();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[4], silent.port());
  EXPECT_EQ(flash_events(*env_.sink).back().second, (Json{{"success", true}}));
}

}  // namespace
}  // namespace tavro
