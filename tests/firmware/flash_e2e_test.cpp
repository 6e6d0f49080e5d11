// The flash job end to end on the virtual deck: the device link lets go of the deck's port
// before the (stand-in) tool runs, every event arrives in order, the workspace is removed,
// and the deck is found again and redrawn afterwards.
#include <gtest/gtest.h>

#include "device/device_link.h"
#include "device/faces.h"
#include "device/virtual_deck.h"
#include "firmware/flash_job.h"
#include "flash_test_support.h"
#include "platform/process.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::wait_until;

class FlashEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_regular_file(TAVRO_SIM)) GTEST_SKIP() << "no simulator at " << TAVRO_SIM;
    VirtualDeck::StartOptions options;
    options.simulator = TAVRO_SIM;
    options.flash_dir = env_.dir / "flash";
    options.registry_dir = env_.dir / "registry";
    ASSERT_EQ(deck_.start(options), "");
    port_ = deck_.port();
    env_.services.set_serial_ports({{port_, "Tavro Virtual Deck (" + port_ + ")"}});
    DeviceLink::Callbacks callbacks;
    callbacks.on_connected = [this] {
      ++redraws_;
      env_.deck.redraw();
    };
    link_ = std::make_unique<DeviceLink>(env_.deck, callbacks);
    link_->start_serial_worker();
    link_->start_hardware_loop();
    ASSERT_TRUE(wait_until([&] { return link_->has_connection(); }, std::chrono::seconds(20)));
  }
  void TearDown() override {
    job_.reset();
    link_.reset();
    deck_.stop();
  }

  // What the deck shows in cell `slot` ("" for none).
  std::string cell(int slot) {
    VirtualDeck::Reply r = deck_.state();
    if (!r.error.empty()) return "";
    const Json s = Json::parse(r.body, nullptr, false);
    if (!s.is_object() || !s["cells"].is_array() || !s["cells"][slot].is_string()) return "";
    return s["cells"][slot].get<std::string>();
  }
  void set_title(const std::string& title) {
    const GridPtr grid = env_.rt.get_current_grid();
    env_.rt.state.set_slot(grid, "0", make_record(Json{{"type", "label"}, {"title", title}}));
  }

  testing::RuntimeFixture env_;
  VirtualDeck deck_;
  std::string port_;
  std::atomic<int> redraws_{0};
  std::unique_ptr<DeviceLink> link_;
  std::unique_ptr<FlashJob> job_;
};

TEST_F(FlashEndToEnd, PortReleasedForTheToolEventsInOrderDeckRedrawnAfter) {
  set_title("Before");
  env_.deck.redraw();
  ASSERT_TRUE(wait_until([&] { return cell(0).find("BEFORE") != std::string::npos; },
                         std::chrono::seconds(10)))
      << deck_.state().body << deck_.state().error;
  testing::StandInTool tool(0);
  LogCapture log;
  job_ = std::make_unique<FlashJob>(env_.deck);
  ASSERT_EQ(job_->request(), "");
  // While the link stands down the page changes; the deck learns it only from the redraw
  // after the job.
  ASSERT_TRUE(wait_until([&] { return !link_->has_connection(); }, std::chrono::seconds(3)));
  set_title("After");
  env_.deck.update_slot("0", env_.rt.state.slot(env_.rt.get_current_grid(), "0"));
  const int redraws_before = redraws_;

  ASSERT_TRUE(
      wait_until([&] { return testing::flash_done(*env_.sink); }, std::chrono::seconds(30)));
  EXPECT_EQ(testing::flash_events(*env_.sink),
            testing::expected_run(tool.tool().string(), port_, 0));
  EXPECT_EQ(tool.recorded("port_held.txt"), "0") << "the port was still open when the tool ran";
  EXPECT_EQ(tool.recorded("sketch.txt"), "same");
  EXPECT_TRUE(log.contains("DEBUG: Flash job running: released " + port_ + "."));
  const fs::path sketch = tool.args().back();
  EXPECT_FALSE(fs::exists(sketch.parent_path().parent_path()));

  // Found again (last port first) and redrawn: the cell shows the page as it is now.
  ASSERT_TRUE(wait_until([&] { return !env_.deck.is_flashing(); }));
  ASSERT_TRUE(wait_until([&] { return cell(0).find("AFTER") != std::string::npos; },
                         std::chrono::seconds(20)))
      << cell(0);
  EXPECT_GT(redraws_.load(), redraws_before);
  EXPECT_TRUE(log.contains("DEBUG: Flash job ended: looking for the deck again."));
  EXPECT_TRUE(log.contains("DEBUG: Tavro found and connected on " + port_ + "!"));
}

// A tool that never ends (its child holding the output open) is ended at the time limit,
// with that child, and the link finds the deck again.
TEST_F(FlashEndToEnd, HangingToolEndsAtTheTimeLimitAndTheDeckIsFoundAgain) {
  testing::StandInTool tool(0);
  setenv("STANDIN_HANG", "1", 1);
  FlashJob::Options o;
  o.time_limit = std::chrono::seconds(2);
  job_ = std::make_unique<FlashJob>(env_.deck, o);
  ASSERT_EQ(job_->request(), "");
  ASSERT_TRUE(wait_until([&] { return !link_->has_connection(); }, std::chrono::seconds(3)));
  ASSERT_TRUE(
      wait_until([&] { return tool.recorded_pid("child.txt") > 0; }, std::chrono::seconds(15)));
  const long tool_pid = tool.recorded_pid("tool.txt");
  const long child_pid = tool.recorded_pid("child.txt");

  ASSERT_TRUE(
      wait_until([&] { return testing::flash_done(*env_.sink); }, std::chrono::seconds(30)));
  EXPECT_EQ(testing::flash_events(*env_.sink).back().second,
            (Json{{"success", false}, {"error", "Flash failed"}}));
  EXPECT_TRUE(wait_until(
      [&] { return !platform::process_alive(tool_pid) && !platform::process_alive(child_pid); }));
  EXPECT_FALSE(env_.deck.is_flashing());
  EXPECT_TRUE(wait_until([&] { return link_->has_connection(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tavro
