// The control server under a flood: idle connections and incoming UI events beyond the
// server's bounds are refused cleanly, and a UI that is already connected keeps working and
// hears when each of its events was handled.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "core/log.h"
#include "server/control_server.h"
#include "server_test_support.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using testing::RunningServer;
using testing::wait_until;
using namespace std::chrono_literals;

// A Socket.IO client on a WebSocket, as the UI is once connected.
class WsClient {
 public:
  explicit WsClient(unsigned short port) : ws_(io_) {
    net::connect(ws_.next_layer(),
                 std::vector<tcp::endpoint>{{net::ip::make_address("127.0.0.1"), port}});
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
      r.set(beast::http::field::authorization, std::string("Bearer ") + testing::kTestToken);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/socket.io/?EIO=4&transport=websocket");
    EXPECT_EQ(read().substr(0, 1), "0");
    send("40");
    EXPECT_EQ(read().substr(0, 2), "40");
  }
  void send(const std::string& text) { ws_.write(net::buffer(text)); }
  // The next message that is not an Engine.IO ping (which it answers).
  std::string read() {
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      std::string text = beast::buffers_to_string(b.data());
      if (text != "2") return text;
      send("3");
    }
  }

 private:
  net::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
};

// An acknowledgement answers only once the handler has run, so a client can fence on it.
TEST(ServerLimits, AnEventAskingForAnAcknowledgementIsAnsweredAfterItsHandler) {
  RouteTable routes;
  std::atomic<int> handled{0};
  routes.on_event("touch", [&](const Json&) {
    std::this_thread::sleep_for(100ms);
    ++handled;
  });
  RunningServer server(routes, ServerOptions{});
  WsClient ui(server.port());
  ui.send("427[\"touch\",{}]");
  EXPECT_EQ(ui.read(), "437[]");
  EXPECT_EQ(handled.load(), 1);
  ui.send("428[\"no such event\"]");
  EXPECT_EQ(ui.read(), "438[]");
}

TEST(ServerLimits, IdleConnectionsAreRefusedOrClosedWhileTheUiKeepsWorking) {
  RouteTable routes;
  routes.add("GET", "/api/ping", [](const HttpRequest&) {
    return HttpResponse::json(Json{{"success", true}});
  });
  std::atomic<int> events{0};
  routes.on_event("touch", [&](const Json&) { ++events; });
  ServerOptions options;
  options.idle_timeout = 500ms;
  RunningServer server(routes, options);
  WsClient ui(server.port());

  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 2000; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({net::ip::make_address("127.0.0.1"), server.port()});
    idle.push_back(std::move(s));
  }
  // The UI still gets its events and its events are still handled.
  server.channel().emit("grid_cleared", nullptr);
  EXPECT_EQ(ui.read(), "42[\"grid_cleared\"]");
  ui.send("42[\"touch\",{}]");
  EXPECT_TRUE(wait_until([&] { return events == 1; }));

  // Every idle connection ends: refused with 503 at once, or closed at the idle timeout.
  int refused = 0;
  for (auto& s : idle) {
    char buf[64] = {};
    beast::error_code ec;
    const size_t n = s->read_some(net::buffer(buf, sizeof buf - 1), ec);
    if (n > 0 && std::string(buf, n).rfind("HTTP/1.1 503", 0) == 0) {
      ++refused;
    } else {
      EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
  }
  // How many are refused rather than timed out depends on how fast the test connects; that
  // some are is the bound at work.
  EXPECT_GT(refused, 0);
  idle.clear();
  EXPECT_TRUE(wait_until(
      [&] { return testing::http_request(server.port(), "GET", "/api/ping").status == 200; }));
}

TEST(ServerLimits, AFloodOfUiEventsIsRefusedBeyondTheQueue) {
  RouteTable routes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow{0}, fast{0};
  routes.on_event("slow", [&](const Json&) {
    ++slow;
    released.wait();
  });
  routes.on_event("fast", [&](const Json&) { ++fast; });
  testing::LogCapture log;
  ChannelSettings channel;
  RunningServer server(routes, channel);
  WsClient ui(server.port());
  for (int i = 0; i < 10000; ++i) ui.send("42[\"slow\",{}]");
  // Every thread busy, the queue full, the rest refused (and logged, not one line each).
  const auto bound = channel.event_threads + channel.event_queue;
  EXPECT_TRUE(wait_until([&] { return server.channel().refused_events() == 10000 - bound; }, 20s))
      << server.channel().refused_events();
  EXPECT_EQ(slow, static_cast<int>(channel.event_threads));
  EXPECT_TRUE(log.contains_prefix("[WARNING] UI event 'slow' refused: too many events waiting"));
  EXPECT_LE(log.lines().size(), 20u);
  release.set_value();
  // What was queued runs; what was refused never does; new events are handled again.
  EXPECT_TRUE(wait_until([&] { return slow == static_cast<int>(bound); }, 10s));
  ui.send("42[\"fast\",{}]");
  EXPECT_TRUE(wait_until([&] { return fast == 1; }));
  EXPECT_EQ(slow, static_cast<int>(bound));
}

// JSON routes take small bodies; only a multipart upload may be large.
TEST(ServerLimits, BodyLimitsByKindOfRequest) {
  RouteTable routes;
  routes.add("POST", "/api/x", [](const HttpRequest& r) {
    return HttpResponse::json(Json{{"size", r.body.size()}});
  });
  RunningServer server(routes);
  // A declared length above the limit is answered before the body is sent.
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
  const std::string head =
      "POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nAuthorization: Bearer " + testing::kTestToken +
      "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  net::write(socket, net::buffer(head));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> refused;
  beast::http::read(socket, buffer, refused);
  EXPECT_EQ(refused.result_int(), 413u);

  const std::string big(2u << 20, 'a');
  const auto upload = testing::http_request(
      server.port(), "POST", "/api/x", {{"Content-Type", "multipart/form-data; boundary=b"}}, big);
  EXPECT_EQ(upload.status, 200);
}

}  // namespace
}  // namespace tavro
