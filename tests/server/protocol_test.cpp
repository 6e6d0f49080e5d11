/*
 * Checks the two protocol layers of the UI channel, first as plain functions and then through a
 * running server. Packets are parsed and encoded as text, where a leading Engine.IO digit wraps a
 * Socket.IO packet with its own type digit. The polling tests then walk a session through
 * handshake, connect, events in both directions and its end. A session has to be opened and then
 * connected with 40 before it counts as a client.
 */
#include <gtest/gtest.h>

#include "server/engine_protocol.h"
#include "server_test_support.h"
#include "test_support.h"

namespace tavro {
namespace {
using testing::http_request;
using testing::PollingClient;
using testing::RunningServer;

// Each row gives a packet without its Engine.IO digit. After the type digit may come a namespace
// ended by a comma, then an acknowledgement number, then JSON: 213["hello"] is type 2 with number
// 13.
TEST(SocketIoParser, AcceptsAndRefusesLikeTheOfficialParser) {
  struct Case {
    const char* text;
    bool ok;
    int type;
    const char* nsp;
    long long ack;  // -1: none
  };
  // Number 0 is a real acknowledgement and differs from none. An event may be named by a number
  // but not by null, nor by the reserved connect and disconnect. The last row is refused for its
  // sixteen digit number.
  const Case cases[] = {
      {"0", true, 0, "/", -1},
      {"0{\"token\":\"x\"}", true, 0, "/", -1},
      {"0/admin,", true, 0, "/admin", -1},
      {"0/admin", true, 0, "/admin", -1},
      {"1", true, 1, "/", -1},
      {"2[\"hello\",1]", true, 2, "/", -1},
      {"2/admin,[\"hello\"]", true, 2, "/admin", -1},
      {"213[\"hello\"]", true, 2, "/", 13},
      {"2/admin,0[\"a\"]", true, 2, "/admin", 0},
      {"2[1,2]", true, 2, "/", -1},
      {"3/admin,7[]", true, 3, "/admin", 7},
      {"0[]", false, 0, "", -1},
      {"0\"x\"", false, 0, "", -1},
      {"1{}", false, 0, "", -1},
      {"2{}", false, 0, "", -1},
      {"2[]", false, 0, "", -1},
      {"2[\"connect\"]", false, 0, "", -1},
      {"2[\"disconnect\",1]", false, 0, "", -1},
      {"2[null]", false, 0, "", -1},
      {"2abc[\"x\"]", false, 0, "", -1},
      {"2[\"x\"", false, 0, "", -1},
      {"3{}", false, 0, "", -1},
      {"7", false, 0, "", -1},
      {"", false, 0, "", -1},
      {"21234567890123456[\"x\"]", false, 0, "", -1},
  };
  for (const Case& c : cases) {
    auto p = sio::parse_packet(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    // For refused rows the remaining columns are only fillers and are not compared.
    if (!p) continue;
    EXPECT_EQ(static_cast<int>(p->type), c.type) << c.text;
    EXPECT_EQ(p->nsp, c.nsp) << c.text;
    EXPECT_EQ(p->ack_id ? static_cast<long long>(*p->ack_id) : -1, c.ack) << c.text;
  }
  // Nesting beyond what any UI sends is refused before it is parsed.
  EXPECT_FALSE(sio::parse_packet("2[\"x\"," + std::string(100, '[') + std::string(100, ']') + "]"));
}

TEST(SocketIoEncoder, CompactUtf8AndEscapes) {
  const Json payload = {{"line", "ž€\x1e\n"}, {"n", 42}, {"f", 1.5}, {"b", Json::array({true})}};
  // The keys must keep the order of insertion. The character 0x1e has to be escaped, since a raw
  // one would split the packet in two in a polling payload; other UTF-8 stays as it is.
  EXPECT_EQ(sio::encode_event("serial_rx", &payload).text,
            "42[\"serial_rx\",{\"line\":\"ž€\\u001e\\n\",\"n\":42,\"f\":1.5,\"b\":[true]}]");
  // A null pointer means an event without an argument, not one whose argument is JSON null.
  EXPECT_EQ(sio::encode_event("grid_cleared", nullptr).text, "42[\"grid_cleared\"]");
  EXPECT_EQ(sio::encode_connect_error("/admin", "Invalid namespace"),
            "44/admin,{\"message\":\"Invalid namespace\"}");
  // The digits read 4 for an Engine.IO message, 3 for an acknowledgement and 3 for its number.
  EXPECT_EQ(sio::encode_ack(3, Json::array({1, "2"})).text, "433[1,\"2\"]");
  // Invalid UTF-8 from a device line never breaks the encoding.
  const Json bad = {{"line", std::string("a\xff b")}};
  EXPECT_NO_THROW(sio::encode_event("serial_rx", &bad));
}

TEST(EngineIoPayload, SplitsOnRecordSeparator) {
  // The literals are split because a hex escape takes every hex digit that follows: \x1e directly
  // before 42 would be read as one longer escape.
  auto p = eio::parse_payload(
      "40\x1e"
      "42[\"a\"]\x1e"
      "3");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[1].type, eio::PacketType::kMessage);
  EXPECT_EQ((*p)[1].data, "2[\"a\"]");
  // One bad packet refuses the whole payload. Two separators in a row, or one at the end, leave an
  // empty packet, which is bad as well.
  for (const char* bad : {"", "abc", "4x\x1e", "7", "bAAA", "b!!!!",
                          "40\x1e\x1e"
                          "3"})
    EXPECT_FALSE(eio::parse_payload(bad)) << bad;
}

TEST(SocketIoPolling, HandshakeConnectEventAndRefusals) {
  RouteTable routes;
  std::atomic<int> got{0};
  routes.on_event("serial_tx", [&](const Json& payload) {
    if (payload == Json({{"cmd", "PING"}})) ++got;
  });
  RunningServer server(routes);
  // Without a sid, url() leaves that parameter out, and this makes the first GET a handshake.
  PollingClient c{server.port(), ""};
  auto r = c.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=UTF-8");
  const Json open = Json::parse(r.body.substr(1));
  // Pins the number of fields, so an additional one in the handshake fails here.
  EXPECT_EQ(open.size(), 5u);
  EXPECT_EQ(open["upgrades"], Json::array({"websocket"}));
  EXPECT_EQ(open["pingInterval"], 25000);
  EXPECT_EQ(open["pingTimeout"], 20000);
  EXPECT_EQ(open["maxPayload"], 1000000);
  EXPECT_EQ(open["sid"].get<std::string>().size(), 20u);
  c.sid = open["sid"];

  EXPECT_EQ(c.post("40").body, "ok");
  r = c.get();
  ASSERT_EQ(r.body.substr(0, 9), "40{\"sid\":");
  EXPECT_EQ(server.channel().client_count(), 1u);

  EXPECT_EQ(c.post("42[\"serial_tx\",{\"cmd\":\"PING\"}]").body, "ok");
  // The ok above acknowledges the POST, not the handler, so the count is polled.
  EXPECT_TRUE(testing::wait_until([&] { return got == 1; }));

  server.channel().emit("grid_cleared", nullptr);
  const Json page = {{"page", "main"}};
  server.channel().emit("page_changed", &page);
  // Both events were emitted before this GET, so one reply carries them in order, joined by the
  // separator.
  r = c.get();
  EXPECT_EQ(r.body,
            "42[\"grid_cleared\"]\x1e"
            "42[\"page_changed\",{\"page\":\"main\"}]");

  // Refusals of the engine layer.
  const unsigned short port = server.port();
  EXPECT_EQ(http_request(port, "GET", "/socket.io/?EIO=3&transport=polling").status, 400);
  EXPECT_EQ(http_request(port, "GET", "/socket.io/?transport=polling").status, 400);
  EXPECT_EQ(http_request(port, "GET", "/socket.io/?EIO=4&transport=carrier").status, 400);
  EXPECT_EQ(http_request(port, "GET", "/socket.io/?EIO=4&transport=polling&sid=nope").status, 400);
  // Only a GET may open a session; a POST needs an existing sid.
  EXPECT_EQ(http_request(port, "POST", "/socket.io/?EIO=4&transport=polling", {}, "40").status,
            400);
  // Stricter than the plain API, where a GET from a foreign origin is answered.
  auto foreign = http_request(port, "GET", "/socket.io/?EIO=4&transport=polling",
                              {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Json::parse(foreign.body), Json({{"code", 4}, {"message", "Forbidden"}}));
  // Every request of a session is checked, not only the handshake.
  EXPECT_EQ(http_request(port, "GET", c.url(), {{"Origin", "null"}}).status, 403);

  // A malformed Socket.IO packet ends the session; so does a malformed payload (with 400).
  c.post("4abc");
  // The packet 4abc is a valid Engine.IO message with broken Socket.IO content, so the session is
  // gone and its sid unknown.
  EXPECT_EQ(c.get().status, 400);
  EXPECT_EQ(server.channel().client_count(), 0u);
  PollingClient d{port, ""};
  d.open();
  EXPECT_EQ(d.post("abc").status, 400);
  EXPECT_EQ(d.get().status, 400);
}

TEST(SocketIoPolling, ClientThatCannotKeepUpIsDropped) {
  RouteTable routes;
  ChannelSettings settings;
  // Each event below encodes to 1027 bytes, so about 64 of them reach this bound and 200 go well
  // past it.
  settings.max_queued_bytes = 64 * 1024;
  RunningServer server(routes, settings);
  PollingClient c{server.port(), ""};
  c.open();
  c.post("40");
  // Collects the answer to the connect packet, so that what piles up afterwards is the events.
  c.get();
  ASSERT_EQ(server.channel().client_count(), 1u);
  const Json big = {{"line", std::string(1000, 'x')}};
  for (int i = 0; i < 200; ++i) server.channel().emit("serial_rx", &big);  // never waits
  // Read straight after the loop without waiting, so the client must be dropped by the time the
  // last emit returns.
  EXPECT_EQ(server.channel().client_count(), 0u);
  EXPECT_EQ(c.get().status, 400);  // the client reconnects with a new handshake
}

}  // namespace
}  // namespace tavro
