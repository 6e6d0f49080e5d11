// The whole program in-process: the load-time set-up, the device link on a deck played by
// the test, the server on a free port, and an ordered stop while an action still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../device/pty_deck.h"
#include "app/startup.h"
#include "device/image_converter.h"
#include "fake_services.h"
#include "server_test_support.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::LogCapture;
using testing::PtyDeck;
using testing::TempDir;
using testing::wait_until;

bool logged(const LogCapture& log, const std::string& part) {
  const auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

bool has_line_starting(const PtyDeck& deck, const std::string& prefix) {
  const auto lines = deck.received();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(App, ServesADeckTakesEditsAndTouchesAndStopsWithAnActionRunning) {
  TempDir dir;
  PtyDeck deck;
  LogCapture log;
  testing::FakeServices services;
  services.set_serial_ports({{deck.port(), "Tavro Test Deck"}});
  AppOptions options;
  options.port = 0;
  options.subsystems = [] { return std::vector<std::unique_ptr<Subsystem>>{}; };
  // This executable is not the program: images are decoded here, should any be needed.
  options.image_converter = in_process_image_converter();
  auto app = std::make_unique<App>(Paths::with(dir.path(), dir.path()), options, services);
  app->start_serving(false);
  ASSERT_TRUE(wait_until([&] { return app->port() != 0; }));
  ASSERT_TRUE(wait_until([&] { return deck.count("CLR") >= 1; }));  // the redraw on connect

  // An edit through the API reaches the deck and the configuration file.
  const auto reply = testing::http_request(
      app->port(), "POST", "/api/update", {{"Content-Type", "application/json"}},
      R"({"id":"0","payload":{"type":"delay","value":"60000","label":"Wait"}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(wait_until([&] { return has_line_starting(deck, "BTN:0,"); }));
  std::ifstream config(dir / "config.json");
  const std::string saved((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(saved.find("\"60000\""), std::string::npos) << saved;

  // A key button sends through the injectors that the services gave the program.
  ASSERT_EQ(testing::http_request(app->port(), "POST", "/api/update",
                                  {{"Content-Type", "application/json"}},
                                  R"({"id":"1","payload":{"type":"hotkey","value":"Ctrl+C"}})")
                .status,
            200);
  deck.send("TOUCH:1");
  EXPECT_TRUE(wait_until([&] { return !services.primary_keys().sends().empty(); }));
  EXPECT_EQ(services.primary_keys().sends(),
            (std::vector<std::vector<std::string>>{{"ctrl", "c"}}));
  services.advance(DeviceLink::kTouchDebounce);  // the next touch counts

  // A touch runs the minute-long delay on its own thread ...
  deck.send("TOUCH:0");
  ASSERT_TRUE(wait_until([&] { return logged(log, "Executing: ID=0, Type=delay"); }));
  // ... and the stop does not wait for it: the delay ends early on the stop signal, and
  // nothing the touch thread uses is gone before it ends.
  app.reset();
  EXPECT_FALSE(logged(log, "Action failed"));
}

}  // namespace
}  // namespace tavro
