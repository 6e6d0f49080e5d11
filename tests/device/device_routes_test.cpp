/*
 * Checks the deck's routes by registering them in a route table and calling the handlers directly,
 * with no server running. The serial_tx event is followed into the deck's output queue, where
 * accepted text arrives as lines. HTTP requests are looked up by method and path, then judged by
 * their JSON answer. No virtual deck is started, so even a well-formed touch ends in an error.
 */
#include "device/device_routes.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tavro {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

TEST(SerialTx, QueuesOnlyNonEmptyText) {
  TempDir dir;
  Runtime rt(Paths::with(dir.path(), dir.path()));
  Deck out(rt);
  VirtualDeck deck;
  RouteTable routes;
  register_device_routes(routes, out, deck);
  const EventHandler* handler = routes.event("serial_tx");
  ASSERT_NE(handler, nullptr);
  // The command must be a non-empty string under "cmd" in an object; a null, a number or a bare
  // array is dropped without an exception.
  for (const Json& ignored : {Json(), Json::object(), Json{{"cmd", ""}}, Json{{"cmd", nullptr}},
                              Json{{"cmd", 5}}, Json::array({"BRIGHT:1"})}) {
    (*handler)(ignored);
    EXPECT_EQ(out.queue().size(), 0u) << ignored.dump();
  }
  (*handler)(Json{{"cmd", "BRIGHT:40"}});
  (*handler)(Json{{"cmd", "CALIB"}});
  // A zero wait is enough, since the handler has queued its line by the time it returns.
  auto first = out.queue().pop_for(0ms);
  auto second = out.queue().pop_for(0ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->line, "BRIGHT:40");
  EXPECT_EQ(first->priority, 1);
  EXPECT_EQ(second->line, "CALIB");
}

TEST(VirtualDeckRoutes, AnswerWithAnErrorWithoutADeckAndCheckTheirInput) {
  TempDir dir;
  Runtime rt(Paths::with(dir.path(), dir.path()));
  Deck out(rt);
  VirtualDeck deck;
  RouteTable routes;
  register_device_routes(routes, out, deck);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.headers["content-type"] = "application/json";
    HttpHandler h;
    EXPECT_EQ(routes.find(req, &h), RouteTable::Match::kFound);
    return h(req);
  };
  HttpResponse screen = call("GET", "/api/virtual_deck/screen.png", "");
  EXPECT_EQ(screen.status, 404);
  EXPECT_EQ(Json::parse(screen.body)["success"], false);
  // "No virtual deck" shows that the body passed the input checks. The other errors come from the
  // checks themselves: slot 15 is one past the last slot, 14, and a double tap by coordinates is
  // refused.
  struct Case {
    std::string body, error_part;
  } cases[] = {
      {R"({"slot": 3})", "No virtual deck"},
      {R"({"x": 52, "y": 62})", "No virtual deck"},
      {R"({"slot": 15})", "slot"},
      {R"({"slot": "3"})", "slot"},
      {R"({"x": 1})", "x and y"},
      {R"({"x": "a", "y": 2})", "x and y"},
      {R"({"slot": 3, "hold_ms": 800})", "No virtual deck"},
      {R"({"slot": 3, "double_tap": true})", "No virtual deck"},
      {R"({"slot": 3, "hold_ms": 0})", "hold_ms"},
      {R"({"slot": 3, "hold_ms": "long"})", "hold_ms"},
      {R"({"x": 1, "y": 2, "double_tap": true})", "needs a slot"},
  };
  for (const Case& c : cases) {
    HttpResponse r = call("POST", "/api/virtual_deck/touch", c.body);
    Json j = Json::parse(r.body);
    // A refused touch still answers 200; the failure is told only in the body, unlike the screen's
    // 404.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(j["success"], false) << c.body;
    EXPECT_NE(j["error"].get<std::string>().find(c.error_part), std::string::npos) << c.body;
  }
  EXPECT_THROW(call("POST", "/api/virtual_deck/touch", "not json"), BadRequest);
}

TEST(VirtualDeck, SlotCentres) {
  EXPECT_EQ(VirtualDeck::slot_centre(0), (std::pair<int, int>{52, 62}));
  // Five slots make a row and centres lie 95 apart: slot 7 is row 1, column 2, so x is 52 + 2 * 95
  // = 242 and y is 62 + 95 = 157.
  EXPECT_EQ(VirtualDeck::slot_centre(7), (std::pair<int, int>{242, 157}));
  EXPECT_EQ(VirtualDeck::slot_centre(14), (std::pair<int, int>{432, 252}));
}

}  // namespace
}  // namespace tavro
