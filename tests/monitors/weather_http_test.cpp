// The 300 s block through the real HTTP client against a stand-in forecast service on a
// loopback port (the base address is the test's way in; the program keeps the real one).
#include <gtest/gtest.h>

#include "fake_services.h"
#include "http_stub.h"
#include "monitors/monitor_schedule.h"
#include "monitors/system_monitor.h"
#include "runtime_fixture.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;

class WeatherHttpTest : public ::testing::Test {
 protected:
  WeatherHttpTest() {
    // Only the HTTP seams are filled in, as the tests call nothing but poll_weather on the
    // monitor.
    SystemMonitorSeams seams;
    seams.http = platform::make_http_client();
    stub.start();
    std::string base = stub.url("");
    seams.forecast_base = base;
    monitor = std::make_unique<SystemMonitor>(fx.deck, std::move(seams));
  }
  std::string temp() { return fx.rt.state.get(&StateFields::temp); }

  testing::RuntimeFixture fx;
  // Answers `reply` to every request.
  void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    testing::StubReply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    r.headers = {{"Content-Type", "application/json"}};
    // The reply is captured by value, because the handler runs after this function has returned.
    stub.set_handler([r](const testing::StubRequest&) { return r; });
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) out.push_back(r.target);
    return out;
  }

  testing::HttpStub stub;
  std::unique_ptr<SystemMonitor> monitor;
};

TEST_F(WeatherHttpTest, StoresTheTemperatureAndKeepsItThroughErrorsStallsAndGarbage) {
  answer(200, R"({"latitude":50.08,"current_weather":{"temperature":21.4,"weathercode":3}})");
  monitor->poll_weather();
  EXPECT_EQ(temp(), "21.4C");
  EXPECT_EQ(targets(), std::vector<std::string>{
                           "/v1/forecast?latitude=50.08&longitude=14.43&current_weather=true"});

  struct Failure {
    int status;
    std::string body;
    std::chrono::milliseconds delay;
  };
  // The first two bodies are valid and hold 30, so only the status and the delay can reject them;
  // a stored "30C" would give a wrongly accepted answer away.
  const Failure failures[] = {
      {500, R"({"current_weather":{"temperature":30}})", 0ms},
      {200, R"({"current_weather":{"temperature":30}})", 3000ms},  // past the 2 s limit
      {200, "<html>busy</html>", 0ms},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.body);
    answer(f.status, f.body, f.delay);
    monitor->poll_weather();
    EXPECT_EQ(temp(), "21.4C");
  }
}

TEST_F(WeatherHttpTest, AFailedRequestIsRetried300SecondsLater) {
  answer(500, "{}");
  testing::FakeClock clock;
  // The schedule runs on the settable clock, while the HTTP request and its timeout take real
  // time.
  MonitorSchedule schedule({[] {}, [this] { monitor->poll_weather(); }, {}}, clock);
  schedule.start();
  const auto start = clock.now();
  // Returns the total of requests the stub has seen, not those of this pass. The clock is moved by
  // the distance to the wanted time, so the times must not decrease.
  auto pass_at = [&](std::chrono::milliseconds after_start) {
    clock.advance(start + after_start - clock.now());
    schedule.on_link_pass();
    schedule.wait_idle();
    return targets().size();
  };
  EXPECT_EQ(pass_at(0ms), 1u);
  EXPECT_EQ(pass_at(150000ms), 1u);
  // Exactly 300 s after the failed poll started, the next one is not yet due; one millisecond more
  // and it is.
  EXPECT_EQ(pass_at(300000ms), 1u);
  // Set only now, before the pass that is due, so -2 can come from no earlier poll.
  answer(200, R"({"current_weather":{"temperature":-2}})");
  EXPECT_EQ(pass_at(300001ms), 2u);
  EXPECT_EQ(temp(), "-2C");
  schedule.stop();
}

}  // namespace
}  // namespace tavro
