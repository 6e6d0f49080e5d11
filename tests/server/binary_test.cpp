// Binary payloads on the UI channel: "b"+base64 in polling payloads, Socket.IO binary packets
// with their attachments (encoding, reassembly, the limits that end a session), and a session
// carrying them both ways.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "server/engine_protocol.h"
#include "server_test_support.h"
#include "test_support.h"

namespace tavro {
namespace {
using testing::PollingClient;
using testing::RunningServer;
using Status = sio::Decoder::Status;

// A literal passed here is measured up to its first NUL, so bytes that contain a zero have to come
// in as a std::string built with an explicit length.
Json bin(std::string_view bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The expected packets are compared as exact text, so the key order and the lack of spaces must
// match what the encoder writes. The number is not checked, which lets the malformed cases ask for
// -1.
std::string placeholder(int n) {
  return "{\"_placeholder\":true,\"num\":" + std::to_string(n) + "}";
}

TEST(EngineIoBinary, Base64InPollingPayloads) {
  // The lengths 0, 1, 2, 3 and 5 cover each remainder modulo 3, and so each form of padding.
  // Strings holding a zero byte give their length, or they would be cut short at it.
  for (std::string bytes :
       {std::string(), std::string("\x01"), std::string("\x01\x02"), std::string("\xff\x00\xfe", 3),
        std::string("\x00\x10\x83\x10\x51", 5)}) {
    const std::string encoded = eio::base64_encode(bytes);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(eio::base64_decode(encoded), bytes) << encoded;
  }
  EXPECT_EQ(eio::base64_encode("\x01\x02\x03"), "AQID");
  EXPECT_EQ(eio::encode_binary_for_polling("\xff"), "b/w==");

  // The byte 0x1e separates the packets of one payload. The literals are split after it because a
  // hex escape takes every hex digit that follows, and the "b" of the next packet would become
  // part of it.
  auto p = eio::parse_payload(
      "4x\x1e"
      "bAQID\x1e"
      "b");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  EXPECT_FALSE((*p)[0].binary);
  EXPECT_TRUE((*p)[1].binary);
  // A "b" packet carries no type digit, so the parser has to report it as a message by itself.
  EXPECT_EQ((*p)[1].type, eio::PacketType::kMessage);
  EXPECT_EQ((*p)[1].data, "\x01\x02\x03");
  // A "b" with nothing after it is a valid empty binary message, not a malformed one.
  EXPECT_TRUE((*p)[2].binary);
  EXPECT_EQ((*p)[2].data, "");
  // In order: missing padding, a single sextet that cannot fill a byte, data after padding, the
  // URL-safe alphabet, and padding alone. The last entry shows that one bad packet rejects the
  // whole payload, even after a good one.
  for (const char* bad : {"bAQI", "bA===", "bAQ=D", "bAQ-_", "b====",
                          "4x\x1e"
                          "b!"})
    EXPECT_FALSE(eio::parse_payload(bad)) << bad;
}

TEST(SocketIoBinary, EncoderPutsBinaryInAttachments) {
  // Plain payloads stay plain events; binary ones become binary packets, placeholders
  // numbered in document order.
  const Json plain = {{"a", 1}};
  EXPECT_EQ(sio::encode_event("x", &plain).text, "42[\"x\",{\"a\":1}]");
  EXPECT_TRUE(sio::encode_event("x", &plain).attachments.empty());

  const Json img = {{"img", bin("\x89PNG")}, {"n", 1}};
  auto e = sio::encode_event("payload", &img);
  // The prefix reads as 4 for an Engine.IO message, 5 for a binary event, then the attachment
  // count 1 and a dash.
  EXPECT_EQ(e.text, "451-[\"payload\",{\"img\":" + placeholder(0) + ",\"n\":1}]");
  EXPECT_EQ(e.attachments, std::vector<std::string>{"\x89PNG"});

  // An empty byte string still takes a placeholder and an attachment of its own, so the count is
  // 2. The acknowledgement id 7 stands after the dash, where it cannot run into the count.
  e = sio::encode_ack(7, Json::array({bin("\x01\x02"), {{"n", Json::array({1, bin("")})}}}));
  EXPECT_EQ(e.text, "462-7[" + placeholder(0) + ",{\"n\":[1," + placeholder(1) + "]}]");
  EXPECT_EQ(e.attachments, (std::vector<std::string>{"\x01\x02", ""}));

  // Here the array already holds the event name as its first element, and the id asks the receiver
  // for an acknowledgement.
  e = sio::encode_event_args(Json::array({"binary", bin("z")}), 3);
  EXPECT_EQ(e.text, "451-3[\"binary\"," + placeholder(0) + "]");
}

// What the decoder makes of a sequence of messages ('T' text, 'B' binary).
struct Msg {
  char kind;
  // Text is given without the leading Engine.IO "4", so it begins with the Socket.IO type digit.
  std::string data;
};

TEST(SocketIoBinary, DecoderReassemblesPackets) {
  // The "out of order" case below numbers these values 2, 0 and 1 in document order while the
  // bytes arrive as "zero", "" and "two". A decoder that filled the places in document order would
  // swap them.
  const Json three =
      Json::array({"x", {{"a", Json::array({bin("two"), {{"b", bin("zero")}}})}}, bin(""), "tail"});
  struct Case {
    const char* name;
    std::vector<Msg> messages;
    // The Socket.IO type digit: 2 event, 5 binary event, 6 binary acknowledgement. The binary
    // types are still reported as such after reassembly.
    int type;
    long long ack;  // -1: none
    Json data;
  };
  // In "binary ack with id" both places name attachment 0, so one announced attachment fills two
  // places. The 12 after the dash is the id, not part of the count.
  const Case cases[] = {
      {"no attachments", {{'T', "2[\"x\",1]"}}, 2, -1, Json::array({"x", 1})},
      {"one",
       {{'T', "51-[\"x\"," + placeholder(0) + "]"}, {'B', "\x01\x02"}},
       5,
       -1,
       Json::array({"x", bin("\x01\x02")})},
      {"three, nested, out of order",
       {{'T', "53-[\"x\",{\"a\":[" + placeholder(2) + ",{\"b\":" + placeholder(0) + "}]}," +
                  placeholder(1) + ",\"tail\"]"},
        {'B', "zero"},
        {'B', ""},
        {'B', "two"}},
       5,
       -1,
       three},
      {"binary ack with id",
       {{'T', "61-12[" + placeholder(0) + "," + placeholder(0) + "]"}, {'B', "ab"}},
       6,
       12,
       Json::array({bin("ab"), bin("ab")})},
      // Only `_placeholder: true` marks a placeholder; other look-alikes stay objects.
      {"look-alike",
       {{'T', "51-[\"x\",{\"_placeholder\":1,\"num\":9}," + placeholder(0) + "]"}, {'B', "q"}},
       5,
       -1,
       Json::array({"x", {{"_placeholder", 1}, {"num", 9}}, bin("q")})},
  };
  for (const Case& c : cases) {
    sio::Decoder d(1000);
    // Starting from the error state makes a case without messages fail instead of passing
    // unnoticed.
    Status st = Status::kError;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const Msg& m = c.messages[i];
      st = m.kind == 'T' ? d.add_text(m.data) : d.add_binary(m.data);
      // Only the last message may complete the packet; each one before it must leave the decoder
      // waiting.
      if (i + 1 < c.messages.size()) {
        EXPECT_EQ(st, Status::kNeedMore) << c.name << " #" << i;
      }
    }
    ASSERT_EQ(st, Status::kPacket) << c.name;
    // Taking the packet also clears the pending state, which the checks after it rely on.
    const sio::Packet p = d.take();
    EXPECT_EQ(static_cast<int>(p.type), c.type) << c.name;
    EXPECT_EQ(p.ack_id ? static_cast<long long>(*p.ack_id) : -1, c.ack) << c.name;
    EXPECT_EQ(p.data, c.data) << c.name << ": " << p.data.dump();
    EXPECT_FALSE(d.pending());
    // The decoder takes the next packet as a fresh one.
    EXPECT_EQ(d.add_text("2[\"next\"]"), Status::kPacket) << c.name;
  }

  // What the encoder sends, the decoder restores.
  const auto e = sio::encode_event_args(three, 4);
  sio::Decoder d(1000);
  // The encoder's text starts with the Engine.IO "4", which the decoder does not expect, so
  // "453-4[" goes in as "53-4[".
  Status st = d.add_text(std::string_view(e.text).substr(1));
  // The attachments must follow in the encoder's order, because a placeholder's number is a
  // position in the order of arrival.
  for (const auto& a : e.attachments) st = d.add_binary(a);
  ASSERT_EQ(st, Status::kPacket);
  const sio::Packet p = d.take();
  EXPECT_EQ(p.data, three);
  EXPECT_EQ(p.ack_id, 4u);
}

TEST(SocketIoBinary, MalformedBinaryPacketsAreErrors) {
  const std::string one = "51-[\"x\"," + placeholder(0) + "]";
  struct Case {
    const char* name;
    std::vector<Msg> messages;  // the last one is the error
  };
  // Most cases fail on the text alone, before any attachment. The fraction case announces two
  // attachments, so 0.5 lies within the range and only a check for whole numbers rejects it. The
  // huge count does not fit a signed 64-bit integer.
  const Case cases[] = {
      {"placeholder out of range", {{'T', "51-[\"x\"," + placeholder(1) + "]"}}},
      {"negative placeholder", {{'T', "51-[\"x\"," + placeholder(-1) + "]"}}},
      {"placeholder without num", {{'T', "51-[\"x\",{\"_placeholder\":true}]"}}},
      {"placeholder num as text", {{'T', "51-[\"x\",{\"_placeholder\":true,\"num\":\"0\"}]"}}},
      {"placeholder num fraction", {{'T', "52-[\"x\",{\"_placeholder\":true,\"num\":0.5}]"}}},
      {"zero attachments", {{'T', "50-[\"x\"]"}}},
      {"too many attachments", {{'T', "511-[\"x\"]"}}},
      {"huge count", {{'T', "599999999999999999999-[\"x\"]"}}},
      {"no count", {{'T', "5-[\"x\"]"}}},
      {"no dash", {{'T', "51[\"x\"]"}}},
      {"count not a number", {{'T', "5a-[\"x\"]"}}},
      {"reserved event name", {{'T', "51-[\"connect\"," + placeholder(0) + "]"}}},
      {"binary event without array", {{'T', "51-{\"a\":" + placeholder(0) + "}"}}},
      {"binary ack without payload", {{'T', "61-3"}}},
      {"text while attachments pending", {{'T', one}, {'T', "2[\"y\"]"}}},
      {"new binary packet while pending",
       {{'T', "52-[\"x\"," + placeholder(1) + "]"}, {'B', "a"}, {'T', one}}},
      {"binary nobody announced", {{'B', "\x01"}}},
      {"extra attachment", {{'T', one}, {'B', "a"}, {'B', "b"}}},
      {"attachments beyond the byte bound",
       {{'T', "52-[\"x\"," + placeholder(0) + "," + placeholder(1) + "]"},
        {'B', std::string(40, 'a')},
        {'B', std::string(40, 'b')}}},
      {"one attachment named beyond the byte bound",
       {{'T', "51-[\"x\"," + placeholder(0) + "," + placeholder(0) + "]"},
        {'B', std::string(40, 'a')}}},
  };
  for (const Case& c : cases) {
    // With a bound of 64, one attachment of 40 bytes fits and a second makes 80. A single one
    // named twice also comes to 80, so the bound covers the bytes as placed in the result, not
    // just as received.
    sio::Decoder d(64);
    Status st = Status::kNeedMore;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const Msg& m = c.messages[i];
      st = m.kind == 'T' ? d.add_text(m.data) : d.add_binary(m.data);
      if (i + 1 < c.messages.size()) {
        // This asks for no error rather than for kNeedMore, because in the "extra attachment" case
        // the second message already completes a packet.
        EXPECT_NE(st, Status::kError) << c.name << " #" << i;
      }
    }
    EXPECT_EQ(st, Status::kError) << c.name;
    // Nothing half-built comes out later: the decoder stays failed.
    EXPECT_EQ(d.add_text("2[\"x\"]"), Status::kError) << c.name;
  }
}

ChannelSettings small_payloads() {
  ChannelSettings s;
  // Small enough for two attachments to pass it together while each still fits in a POST of its
  // own.
  s.max_payload = 4096;
  return s;
}

// A session over long-polling with binary both ways: the handler acknowledges what it got.
class PollingBinary : public ::testing::Test {
 protected:
  // The callbacks capture this and use the mutex and the records below, so those members must
  // exist before the server starts.
  PollingBinary()
      : server(routes, small_payloads(), [this](SocketIoServer& ch) {
          ch.set_event_handler([this](const SocketClient& client, const std::string& event,
                                      const Json& args, std::optional<std::uint64_t> ack) {
            {
              // The event and its client are stored under one lock, so a test that sees the new
              // count also finds the matching client. The lock is released before the
              // acknowledgement is sent.
              std::lock_guard<std::mutex> lock(mu);
              received.push_back(Json::array({event, args}));
              client_ = client;
            }
            if (ack) client.ack(*ack, args);
          });
          ch.set_close_hook([this](const std::string&, std::string_view reason) {
            std::lock_guard<std::mutex> lock(mu);
            closes.emplace_back(reason);
          });
        }) {
    // Open the session, join the default namespace with "40", then fetch the reply to it, so that
    // a later GET returns only what the test itself caused.
    c.open();
    c.post("40");
    c.get();
  }
  std::size_t received_count() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }
  SocketClient last_client() {
    std::lock_guard<std::mutex> lock(mu);
    return client_;
  }

  RouteTable routes;
  std::mutex mu;
  std::vector<Json> received;
  std::vector<std::string> closes;
  SocketClient client_;
  // Declared after the state its callbacks use, so it is destroyed first. The client follows
  // because it needs the server's port.
  RunningServer server;
  PollingClient c{server.port(), ""};
};

// The incoming packet names attachment 1 before attachment 0. The acknowledgement numbers its
// attachments afresh in document order, so the ff byte becomes number 0 and the two come back in
// the opposite order.
TEST_F(PollingBinary, AttachmentsBothWaysAcrossPosts) {
  // Attachments may come in the same POST as their packet or in later ones.
  EXPECT_EQ(c.post("452-0[\"echo\"," + placeholder(1) + ",{\"a\":[" + placeholder(0) +
                   "]}]\x1e"
                   "bAQID")
                .body,
            "ok");
  EXPECT_EQ(received_count(), 0u);  // not before the last attachment
  EXPECT_EQ(c.post("b/w==").body, "ok");
  // The answer to the POST is not taken as proof that the handler has run, so the test waits for
  // the record.
  ASSERT_TRUE(testing::wait_until([&] { return received_count() == 1; }));
  EXPECT_EQ(received[0],
            Json::array(
                {"echo", Json::array({bin("\xff"), {{"a", Json::array({bin("\x01\x02\x03")})}}})}));
  // The acknowledgement carries the same bytes back as a binary ack with its attachments.
  EXPECT_EQ(c.get().body, "462-0[" + placeholder(0) + ",{\"a\":[" + placeholder(1) +
                              "]}]\x1e"
                              "b/w==\x1e"
                              "bAQID");

  // A broadcast with binary data reaches the client the same way.
  const Json payload = {{"img", bin("\x01")}};
  // No acknowledgement is asked for, so no id follows the dash in the expected text.
  server.channel().emit("payload", &payload);
  EXPECT_EQ(c.get().body, "451-[\"payload\",{\"img\":" + placeholder(0) +
                              "}]\x1e"
                              "bAQ==");
}

TEST_F(PollingBinary, ServerAsksForABinaryAcknowledgement) {
  // The server can only address a client it has seen, and the handler stores one when an event
  // arrives.
  c.post("42[\"hello\"]");
  ASSERT_TRUE(testing::wait_until([&] { return received_count() == 1; }));
  std::promise<Json> answer;
  auto got = answer.get_future();
  last_client().emit_with_ack(Json::array({"binary", bin("\x05")}),
                              [&answer](const Json& args) { answer.set_value(args); });
  // The first acknowledgement id of the session is 0, and the client's "461-0" below answers it.
  EXPECT_EQ(c.get().body, "451-0[\"binary\"," + placeholder(0) +
                              "]\x1e"
                              "bBQ==");
  EXPECT_EQ(c.post("461-0[{\"got\":" + placeholder(0) +
                   "}]\x1e"
                   "bBgc=")
                .body,
            "ok");
  // The bounded wait turns a lost answer into a failure instead of a hang. In the POST after it,
  // id 0 has already been answered and id 9 was never issued. A second call of the callback would
  // throw, since a promise takes one value.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(got.get(), Json::array({{{"got", bin("\x06\x07")}}}));
  // An answer to nothing, or a second one, is dropped without harm.
  EXPECT_EQ(c.post("430[1]\x1e"
                   "439[]")
                .body,
            "ok");
  // A further event that arrives shows the session outlived those stray answers.
  c.post("42[\"still here\"]");
  EXPECT_TRUE(testing::wait_until([&] { return received_count() == 2; }));
}

TEST_F(PollingBinary, ProtocolErrorsEndTheSessionWithNothingDelivered) {
  const std::string one = "451-[\"x\"," + placeholder(0) + "]";
  const char* cases[][2] = {
      {"out of range",
       "451-[\"x\",{\"_placeholder\":true,\"num\":3}]\x1e"
       "bAQID"},
      {"too many", "4511-[\"x\"]"},
      {"text while pending",
       "451-[\"x\",{\"_placeholder\":true,\"num\":0}]\x1e"
       "42[\"y\"]"},
      {"stray binary", "bAQID"},
      {"bad base64",
       "451-[\"x\",{\"_placeholder\":true,\"num\":0}]\x1e"
       "b%%%%"},
  };
  for (const auto& [name, body] : cases) {
    // Each case ends its session, so each opens a new one and leaves the fixture's own client
    // alone.
    PollingClient d{server.port(), ""};
    d.open();
    d.post("40");
    d.get();
    const std::size_t closes_before = closes.size();
    d.post(body);
    // The session is gone by now, so the next poll is answered as for an id that never existed.
    const auto later = d.get();
    EXPECT_EQ(later.status, 400) << name;
    EXPECT_EQ(later.body, "{\"code\":1,\"message\":\"Session ID unknown\"}") << name;
    // Held to the end of the iteration only. received_count() takes the same non-recursive mutex
    // and is therefore called outside the loop.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(closes.size(), closes_before + 1) << name;
    if (closes.size() > closes_before) {
      EXPECT_EQ(closes.back(), "protocol error") << name;
    }
  }
  EXPECT_EQ(received_count(), 0u);

  // Attachments of one packet beyond maxPayload in total, each in a POST of its own.
  PollingClient d{server.port(), ""};
  d.open();
  d.post("40");
  d.get();
  d.post("452-[\"x\"," + placeholder(0) + "," + placeholder(1) + "]");
  // 3000 bytes become 4000 base64 characters plus the "b", 4001 in all, so each POST stays within
  // 4096. The decoded total reaches 6000 with the second part, and that ends the session.
  const std::string part = eio::encode_binary_for_polling(std::string(3000, 'a'));
  EXPECT_EQ(d.post(part).body, "ok");
  d.post(part);
  EXPECT_EQ(d.get().status, 400);
  EXPECT_EQ(received_count(), 0u);
}

}  // namespace
}  // namespace tavro
