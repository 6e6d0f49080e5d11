// The IPC client against the stand-in client: frames, the handshake over indexes 0 to 9,
// timeouts and broken input.
#include "discord/discord_ipc.h"

#include <gtest/gtest.h>

#include "fake_discord.h"
#include "ipc_env.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::FakeDiscord;
using testing::LogCapture;

using Clock = std::chrono::steady_clock;

class DiscordIpcTest : public ::testing::Test {
 protected:
  DiscordIpcTest() { testing::use_private_ipc_dir(dir.path()); }
  testing::TempDir dir;
};

// Each number is passed as the op of an empty frame and its first four bytes are kept, so a header
// can claim a length with no payload behind it, even a negative one.
std::string le_header(int32_t op, int32_t length) {
  return encode_frame(op, "").substr(0, 4) + encode_frame(length, "").substr(0, 4);
}

TEST(DiscordFrameTest, HeaderIsOpAndLengthLittleEndian) {
  // 19 is 0x13, and 8 header bytes plus 19 make the 27 expected below.
  const std::string payload(19, 'x');
  const std::string f = encode_frame(1, payload);
  ASSERT_EQ(f.size(), 27u);
  // The count of 8 is needed: without it the string would end at the first zero byte, after \x01.
  EXPECT_EQ(f.substr(0, 8), std::string("\x01\x00\x00\x00\x13\x00\x00\x00", 8));
  char header[8];
  std::memcpy(header, encode_frame(2, std::string(300, 'y')).data(), 8);
  // 300 is 0x012C, so the length fills two bytes (2C 01); reading the low byte alone would give
  // 44.
  const FrameHeader h = decode_frame_header(header);
  EXPECT_EQ(h.op, 2);
  EXPECT_EQ(h.length, 300);
  // The decoder hands a negative length back as it is; refusing it is left to recv, as the broken
  // input cases show.
  std::memcpy(header, le_header(7, -1).data(), 8);
  EXPECT_EQ(decode_frame_header(header).length, -1);
}

TEST(DiscordFrameTest, NoncesAreVersion4Uuids) {
  const std::string a = new_nonce(), b = new_nonce();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // In the 8-4-4-4-12 layout, index 14 holds the version digit and index 19 the variant, which is
  // 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
}

TEST_F(DiscordIpcTest, NoClientFailsQuicklyAndSilently) {
  LogCapture log;
  DiscordIPC ipc("123");
  const auto start = Clock::now();
  EXPECT_FALSE(ipc.connect());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(ipc.connected());
  // A failed connect must stay silent because the voice loop repeats it for as long as no client
  // runs.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(ipc.recv(0.1).has_value());
  ipc.send(Json{{"cmd", "X"}});  // nothing to write to: no effect, no throw
}

TEST_F(DiscordIpcTest, ConnectsOnIndexThreeWithTheHandshake) {
  FakeDiscord discord;
  LogCapture log;
  DiscordIPC ipc("4242");
  const auto start = Clock::now();
  ASSERT_TRUE(ipc.connect());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(log.contains("[DISCORD IPC] Connected to pipe 3"));
  ASSERT_TRUE(testing::wait_until([&] { return !discord.received().empty(); }));
  const Json hello = discord.received().front();
  EXPECT_EQ(hello, (Json{{"v", 1}, {"client_id", "4242"}}));
  // The handshake has op 0, hence four zero bytes, while commands go out with op 1.
  EXPECT_EQ(discord.raw_of_newest().substr(0, 4), std::string("\0\0\0\0", 4));

  // A 19-byte command goes out with its header in one piece.
  ipc.send(Json{{"cmd", "ABCDEFGHI"}});  // {"cmd":"ABCDEFGHI"} is 19 bytes
  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() == 1; }));
  const std::string raw = discord.raw_of_newest();
  // The buffer still begins with the handshake, so the command is found from the end: 8 + 19 = 27
  // bytes back.
  EXPECT_EQ(raw.substr(raw.size() - 27, 8), std::string("\x01\x00\x00\x00\x13\x00\x00\x00", 8));
}

TEST_F(DiscordIpcTest, EveryReceivedOpIsReturnedAndTimeoutsKeepTheConnection) {
  FakeDiscord discord;
  DiscordIPC ipc("1");
  ASSERT_TRUE(ipc.connect());
  // Nothing waiting: nothing after the timeout, still connected.
  const auto start = Clock::now();
  EXPECT_FALSE(ipc.recv(0.3).has_value());
  // The bound is 10 ms under the 300 ms timeout, to allow for rounding in the wait.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_TRUE(ipc.connected());
  // recv does not filter by op: even op 2 comes back as a message and leaves the connection open.
  for (int op : {1, 2, 3, 0}) {
    SCOPED_TRACE(op);
    discord.send_raw_to_newest(FakeDiscord::frame(op, Json{{"op", op}}));
    const auto msg = ipc.recv(2.0);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ((*msg)["op"], op);
  }
  EXPECT_TRUE(ipc.connected());
}

TEST_F(DiscordIpcTest, BrokenInputClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    // The truncated inputs need the peer to hang up; otherwise the rest of the frame could still
    // be on its way.
    bool close_after;
  };
  // {"a":1} is 7 bytes, so cutting its frame at 12 leaves the header and 4 payload bytes. The
  // three bad lengths come with no payload at all: the header alone must be enough to refuse them.
  // The last is 1048577, one byte past the limit.
  const Case cases[] = {
      {"invalid JSON", encode_frame(1, "{not json"), false},
      {"invalid UTF-8", encode_frame(1, "{\"a\":\"\xff\xfe\"}"), false},
      {"truncated header", std::string("\x01\x00\x00\x00", 4), true},
      {"truncated payload", encode_frame(1, "{\"a\":1}").substr(0, 12), true},
      {"huge length", le_header(1, 0x7fffffff), false},
      {"negative length", le_header(1, -5), false},
      {"just over 1 MiB", le_header(1, (1 << 20) + 1), false},
  };
  FakeDiscord discord;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DiscordIPC ipc("1");
    ASSERT_TRUE(ipc.connect());
    discord.send_raw_to_newest(c.bytes, c.close_after);
    EXPECT_FALSE(ipc.recv(3.0).has_value());
    EXPECT_FALSE(ipc.connected());
    EXPECT_TRUE(log.contains_prefix("[DISCORD IPC] Recv error: "));
    const auto start = Clock::now();
    // Returning within 100 ms of a 2 s timeout shows that recv looks for a connection before it
    // waits.
    EXPECT_FALSE(ipc.recv(2.0).has_value());  // at once: no connection any more
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    ipc.send(Json{{"cmd", "X"}});  // writes nothing, throws nothing
  }
}

TEST_F(DiscordIpcTest, APeerThatHangsUpIsALostConnection) {
  auto discord = std::make_unique<FakeDiscord>();
  DiscordIPC ipc("1");
  ASSERT_TRUE(ipc.connect());
  discord.reset();
  EXPECT_FALSE(ipc.recv(2.0).has_value());
  EXPECT_FALSE(ipc.connected());
}

TEST_F(DiscordIpcTest, CommandPipeWritesOnlyWhenSet) {
  FakeDiscord discord;
  DiscordCommandPipe pipe;
  pipe.send_to_discord_ipc(Json{{"cmd", "SET_VOICE_SETTINGS"}});  // none: nothing
  auto ipc = std::make_shared<DiscordIPC>("1");
  ASSERT_TRUE(ipc->connect());
  pipe.set(ipc);
  pipe.send_to_discord_ipc(Json{{"cmd", "SET_VOICE_SETTINGS"}, {"args", {{"mute", true}}}});
  ASSERT_TRUE(testing::wait_until([&] { return discord.commands().size() == 1; }));
  EXPECT_EQ(discord.commands()[0], "SET_VOICE_SETTINGS");
  // The pipe still holds the client here, so the send below reaches a closed connection rather
  // than an empty pipe.
  ipc->close();
  pipe.send_to_discord_ipc(Json{{"cmd", "X"}});  // closed: ignored
}

}  // namespace
}  // namespace tavro
