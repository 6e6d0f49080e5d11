// The voice loop, the authorisation and its routes, logout and wipe, and the Discord
// actions, end to end against the stand-in client and the loopback token endpoint.
#include <gtest/gtest.h>

#include <thread>

#include "discord/discord_tokens.h"
#include "discord_test_support.h"

namespace tavro {
namespace {

using testing::DiscordFixture;
using testing::FakeDiscord;
using testing::FakeTokenEndpoint;
using testing::LogCapture;
using testing::read_file;
using testing::wait_until;
using testing::write_file;

// The content of an unprotected token file. Without a client id the key is left out altogether,
// not stored empty.
Json plain_tokens(const std::string& token, const std::string& client_id = "") {
  Json t = {{"access_token", token}, {"token_type", "Bearer"}};
  if (!client_id.empty()) t["client_id"] = client_id;
  return t;
}

// The access tokens that AUTHENTICATE commands carried, in order.
std::vector<std::string> presented_tokens(const FakeDiscord& d) {
  // The handshake has no cmd, so it reads as an empty string and is passed over. Messages from
  // earlier connections stay in the list, which lets tests count how often the loop came back.
  std::vector<std::string> out;
  for (const Json& m : d.received()) {
    if (m.value("cmd", "") == "AUTHENTICATE") out.push_back(m["args"].value("access_token", ""));
  }
  return out;
}

// Follows the whole hand-over: the loop connects with the old token, gives up the pipe when the
// route asks, the route trades the code for a token and writes the file, and the loop returns with
// what it finds there.
TEST(DiscordLinkTest, AuthorisationWhileTheLoopFollowsReplacesAPlainTokenWithAProtectedOne) {
  DiscordFixture t;
  FakeDiscord discord;
  discord.set([](auto& s) { s.code_delay = std::chrono::milliseconds(400); });
  write_file(t.token_file(), plain_tokens("old-token", "555").dump());
  LogCapture log;
  t.subsystem->start();
  ASSERT_TRUE(wait_until([&] { return t.authorized(); }));
  // Exactly one entry: once accepted, the loop stays on its connection and does not authenticate
  // again.
  ASSERT_EQ(presented_tokens(discord), std::vector<std::string>{"old-token"});
  // The first message is the handshake, and it carries the client id stored in the file rather
  // than the built-in one.
  EXPECT_EQ(discord.received().front().value("client_id", ""), "555");
  EXPECT_TRUE(log.contains("[DISCORD] Loop successfully authenticated"));

  // The blanks and the newline around both values are deliberate: the form below must hold 777 and
  // s3cret without them.
  const Json r =
      t.reply("POST", "/api/auth/discord", Json{{"clientId", " 777 "}, {"secret", " s3cret\n"}});
  EXPECT_EQ(r, (Json{{"success", true}, {"code", "SUCCESS"}}));
  EXPECT_TRUE(log.contains("[DISCORD] Starting auth for ID: 777"));
  EXPECT_TRUE(log.contains("[DISCORD] Yielding IPC pipe for authorization..."));
  // The flag must be down by the time the route answers, or the loop would have no sign that it
  // may take the pipe again.
  EXPECT_FALSE(t.fx.rt.state.get(&StateFields::discord_auth_pending));

  // The exchange: the form, once, to the token path.
  EXPECT_EQ(t.endpoint.requests(), 1);
  EXPECT_EQ(t.endpoint.last_target(), "/api/oauth2/token");
  EXPECT_EQ(t.endpoint.last_content_type(), "application/x-www-form-urlencoded");
  EXPECT_EQ(t.endpoint.last_body(),
            "client_id=777&client_secret=s3cret&grant_type=authorization_code&code=grant-code-1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1");

  // The file is protected, and holds the answer with the client id added.
  const std::string on_disk = read_file(t.token_file());
  // Searching the raw text proves that the token is not stored in the clear. The seal is
  // hexadecimal, so this search could not reveal a secret sealed along with it; the check on the
  // unsealed content below covers that.
  EXPECT_EQ(on_disk.find(FakeTokenEndpoint::ACCESS_TOKEN), std::string::npos);
  EXPECT_EQ(on_disk.find("s3cret"), std::string::npos);
  const Json stored = read_token_file(t.token_file(), *t.secrets);
  EXPECT_EQ(stored["access_token"], FakeTokenEndpoint::ACCESS_TOKEN);
  EXPECT_EQ(stored["client_id"], "777");
  EXPECT_EQ(stored["refresh_token"], "refresh-1");
  EXPECT_FALSE(stored.contains("client_secret"));

  // The loop reads it back and connects again with the new token.
  ASSERT_TRUE(wait_until([&] { return presented_tokens(discord).size() >= 2; }));
  EXPECT_EQ(presented_tokens(discord).back(), FakeTokenEndpoint::ACCESS_TOKEN);
  ASSERT_TRUE(wait_until([&] { return t.authorized(); }));
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Each case breaks one step of the authorisation and expects that step's own text, with the
// pending flag cleared and no token file left behind.
TEST(DiscordLinkTest, AuthorisationFailuresAnswerWithTheirTexts) {
  struct Case {
    const char* name;
    bool discord_process;
    bool client;
    FakeDiscord::Authorize authorize;
    FakeTokenEndpoint::Mode mode;
    std::string error;  // a prefix for "Auth failed: "
  };
  // The first two cases separate the two checks. In "not running" a client is listening but no
  // process is listed, so the process check alone must refuse; in "no IPC" the process is listed
  // but nothing listens. The others fail at the user's decision or at the token endpoint.
  const Case cases[] = {
      {"not running", false, true, FakeDiscord::Authorize::kCode, FakeTokenEndpoint::Mode::kGrant,
       "Discord is NOT running! Please start the Discord Desktop App."},
      {"no IPC", true, false, FakeDiscord::Authorize::kCode, FakeTokenEndpoint::Mode::kGrant,
       "Could not connect to Discord IPC. Is Discord running?"},
      {"denied", true, true, FakeDiscord::Authorize::kDeny, FakeTokenEndpoint::Mode::kGrant,
       "Authorization denied or timed out."},
      {"no decision", true, true, FakeDiscord::Authorize::kNever, FakeTokenEndpoint::Mode::kGrant,
       "Authorization denied or timed out."},
      {"400", true, true, FakeDiscord::Authorize::kCode, FakeTokenEndpoint::Mode::kBadRequest,
       "Token error: 400 (Check Redirect URI: http://127.0.0.1)"},
      {"401", true, true, FakeDiscord::Authorize::kCode, FakeTokenEndpoint::Mode::kUnauthorized,
       "Token error: 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscordFixture t;
    t.discord_process = c.discord_process;
    t.endpoint.set_mode(c.mode);
    std::unique_ptr<FakeDiscord> discord;
    if (c.client) {
      discord = std::make_unique<FakeDiscord>();
      discord->set([&](auto& s) { s.authorize = c.authorize; });
    }
    const auto start = std::chrono::steady_clock::now();
    const Json r = t.reply("POST", "/api/auth/discord", Json{{"clientId", ""}, {"secret", "x"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r.value("error", ""), c.error);
    // The process check comes before any connection or wait, so this refusal has to be nearly
    // immediate.
    if (!c.discord_process) {
      EXPECT_LT(took, std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(t.fx.rt.state.get(&StateFields::discord_auth_pending));
    EXPECT_FALSE(std::filesystem::exists(t.token_file()));
    // These are the cases that get as far as the token endpoint, so a handshake must have arrived.
    if (c.client && c.discord_process && c.authorize == FakeDiscord::Authorize::kCode) {
      // The built-in application id stood in for the empty one.
      const auto got = discord->received();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front().value("client_id", ""), "1000000000000000001");
    }
  }
}

// The exchange gives up at its time limit (2 s here) on an endpoint that stalls for 20 s.
TEST(DiscordLinkTest, TokenExchangeStallEndsAtItsLimit) {
  DiscordFixture t;
  FakeDiscord discord;
  t.endpoint.set_mode(FakeTokenEndpoint::Mode::kStall);
  const auto start = std::chrono::steady_clock::now();
  const Json r = t.reply("POST", "/api/auth/discord", Json{{"clientId", "5"}, {"secret", "x"}});
  // 4 s leaves a slow machine room above the 2 s limit and is still far below the 20 s stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(r["success"], false);
  // rfind from position 0 is a starts-with test. The rest of the text describes the transport
  // failure and is not fixed here.
  EXPECT_EQ(r.value("error", "").rfind("Auth failed: ", 0), 0u) << r.dump();
  EXPECT_FALSE(t.fx.rt.state.get(&StateFields::discord_auth_pending));
  EXPECT_FALSE(std::filesystem::exists(t.token_file()));
}

// One authorisation at a time: a second one while Discord still waits on the user is
// refused at once, asks Discord nothing and leaves the hand-off to the first.
TEST(DiscordLinkTest, SecondAuthorisationWhileOneRunsIsRefusedAndLeavesTheFirstAlone) {
  DiscordFixture t;
  FakeDiscord discord;
  // 800 ms keeps the first request open long enough for the second to arrive, and lies well inside
  // the 3 s decision limit.
  discord.set([](auto& s) { s.code_delay = std::chrono::milliseconds(800); });
  const Json body = {{"clientId", "9"}, {"secret", "s"}};
  Json first;
  // The thread writes first, and it is read only after the join, so it needs no lock.
  std::thread runner([&] { first = t.reply("POST", "/api/auth/discord", body); });
  // Counts over all connections so far: 1 while the first request runs, still 1 after the refused
  // one, then 3 once the denied and the granted requests have each asked.
  auto authorizes = [&] {
    auto c = discord.commands();
    return std::count(c.begin(), c.end(), "AUTHORIZE");
  };
  // Seeing AUTHORIZE arrive proves that the first request is already waiting on the user; posting
  // earlier could let the second one win.
  ASSERT_TRUE(wait_until([&] { return authorizes() == 1; }));
  EXPECT_EQ(t.reply("POST", "/api/auth/discord", body),
            (Json{{"success", false}, {"error", DiscordService::kAuthBusy}}));
  // The refused request must not clear the flag on its way out, since it belongs to the request
  // still running and keeps the loop off the pipe.
  EXPECT_TRUE(t.fx.rt.state.get(&StateFields::discord_auth_pending));
  runner.join();
  EXPECT_EQ(first, (Json{{"success", true}, {"code", "SUCCESS"}}));
  EXPECT_EQ(authorizes(), 1);
  EXPECT_EQ(t.endpoint.requests(), 1);
  EXPECT_FALSE(t.fx.rt.state.get(&StateFields::discord_auth_pending));

  // Over, however it ended: the next one runs.
  discord.set([](auto& s) { s.authorize = FakeDiscord::Authorize::kDeny; });
  EXPECT_EQ(t.reply("POST", "/api/auth/discord", body)["error"],
            "Authorization denied or timed out.");
  discord.set([](auto& s) { s.authorize = FakeDiscord::Authorize::kCode; });
  EXPECT_EQ(t.reply("POST", "/api/auth/discord", body)["success"], true);
  EXPECT_EQ(authorizes(), 3);
}

// The secret store may prompt the user at each question (a locked keyring): the loop asks
// it once per version of the token file, not at every pass.
TEST(DiscordLinkTest, LoopAsksTheSecretStoreOncePerVersionOfTheTokenFile) {
  DiscordFixture t;
  FakeDiscord discord;
  discord.set([](auto& s) { s.valid_token = "second"; });
  // Writes a sealed file as the application would. Only unprotect is counted, so sealing here does
  // not disturb the numbers below; write_private_file returns an empty string on success.
  auto seal = [&](const std::string& token) {
    const auto sealed = *t.secrets->protect(plain_tokens(token).dump(), nullptr);
    ASSERT_EQ(platform::write_private_file(t.token_file(), sealed), "");
  };
  seal("first");
  t.subsystem->start();
  // Refused, so the loop comes back every pass, with the token it read once.
  ASSERT_TRUE(
      wait_until([&] { return presented_tokens(discord).size() >= 4; }, std::chrono::seconds(20)));
  // Four attempts but one question: the loop keeps the unsealed token and does not ask again after
  // a refusal.
  EXPECT_EQ(t.secrets->unprotects.load(), 1);
  EXPECT_FALSE(t.authorized());

  seal("second");
  ASSERT_TRUE(wait_until([&] { return t.authorized(); }));
  EXPECT_EQ(presented_tokens(discord).back(), "second");
  EXPECT_EQ(t.secrets->unprotects.load(), 2);
}

TEST(DiscordLinkTest, VoiceSettingsReachTheStateTheUiAndTheDeck) {
  DiscordFixture t;
  FakeDiscord discord;
  const GridPtr grid = t.fx.rt.get_current_grid();
  t.fx.rt.state.set_slot(grid, "2", make_record({{"type", "sys_discord_mute"}}));
  t.fx.rt.state.set_slot(grid, "5", make_record({{"type", "sys_discord_deaf"}}));
  // An ordinary key beside the two Discord keys, to show that a voice change leaves it undrawn.
  t.fx.rt.state.set_slot(grid, "7", make_record({{"type", "hotkey"}, {"value", "a"}}));
  write_file(t.token_file(), plain_tokens("tok").dump());
  t.subsystem->start();
  ASSERT_TRUE(wait_until([&] { return t.authorized(); }));
  ASSERT_TRUE(wait_until([&] {
    auto c = discord.commands();
    return std::find(c.begin(), c.end(), "GET_VOICE_SETTINGS") != c.end();
  }));
  // The exact order matters: nothing is asked before authentication, and subscribing before
  // reading the settings leaves no gap in which a change could be missed.
  EXPECT_EQ(discord.commands(),
            (std::vector<std::string>{"AUTHENTICATE", "SUBSCRIBE", "GET_VOICE_SETTINGS"}));
  // Absence cannot be waited for, so the loop gets 300 ms in which a wrong announcement would show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Discord's state equals ours: nothing announced, nothing drawn.
  EXPECT_TRUE(t.fx.sink->named("discord_update").empty());
  // sent() hands over the lines gathered so far and empties the list, so what is counted below
  // comes from the push alone.
  t.fx.sent();

  discord.push_voice(true, false);
  ASSERT_TRUE(wait_until([&] { return !t.fx.sink->named("discord_update").empty(); }));
  EXPECT_EQ(*t.fx.sink->named("discord_update").back().payload,
            (Json{{"mute", true}, {"deaf", false}}));
  EXPECT_TRUE(t.fx.rt.state.get(&StateFields::discord_mute));
  std::vector<std::string> lines;
  // Each call to sent() takes lines away, so the polls collect them; comparing the size of a
  // single call could miss two lines that arrive apart.
  ASSERT_TRUE(wait_until([&] {
    for (auto& l : t.fx.sent()) lines.push_back(l);
    return lines.size() >= 2;
  }));
  // Both Discord keys are redrawn although only mute changed, and the hotkey in slot 7 is not.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("BTN_IMG:2,", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("BTN_IMG:5,", 0), 0u) << lines[1];

  // A message that changes nothing emits nothing.
  discord.push_same_voice();
  // 600 ms spans several of the loop's 200 ms reads, so the repeated message has surely had its
  // turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(t.fx.sink->named("discord_update").size(), 1u);
  EXPECT_TRUE(t.fx.sent().empty());

  // Mute stays true and deaf changes: the event carries both values, not just the one that moved.
  discord.push_voice(true, true);
  ASSERT_TRUE(wait_until([&] { return t.fx.sink->named("discord_update").size() == 2; }));
  EXPECT_EQ(*t.fx.sink->named("discord_update").back().payload,
            (Json{{"mute", true}, {"deaf", true}}));
}

TEST(DiscordLinkTest, LoopStatesWithoutAClientWithARefusedTokenAndWithASilentOne) {
  {
    SCOPED_TRACE("no client");
    DiscordFixture t;
    write_file(t.token_file(), plain_tokens("tok").dump());
    // Set beforehand so that the wait below sees the loop clear it; from false the wait would pass
    // before the loop had done anything.
    t.fx.rt.state.set(&StateFields::discord_authorized, true);
    LogCapture log;
    t.subsystem->start();
    ASSERT_TRUE(wait_until([&] { return !t.authorized(); }));
    // Long enough for more than one retry at 200 ms, each of which has to fail without a log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("[DISCORD IPC]"), std::string::npos);
  }
  {
    SCOPED_TRACE("refused token");
    DiscordFixture t;
    FakeDiscord discord;
    discord.set([](auto& s) { s.accept_token = false; });
    write_file(t.token_file(), plain_tokens("stale").dump());
    LogCapture log;
    t.subsystem->start();
    // A second presentation shows that a refused token does not stop the loop: it comes back and
    // tries again.
    ASSERT_TRUE(wait_until([&] { return presented_tokens(discord).size() >= 2; }));
    EXPECT_TRUE(log.contains(
        R"([DISCORD] Auth error: {"code":4009,"message":"Invalid OAuth2 access token"})"));
    EXPECT_FALSE(log.contains("[DISCORD] Loop successfully authenticated"));
    EXPECT_FALSE(t.authorized());
    auto c = discord.commands();
    // The loop has to break off at the refusal and not go on to subscribe.
    EXPECT_EQ(std::count(c.begin(), c.end(), "SUBSCRIBE"), 0);
  }
  {
    SCOPED_TRACE("no answer to AUTHENTICATE; token only in the parent");
    DiscordFixture t;
    FakeDiscord discord;
    // Silence is not a refusal: when the 0.5 s answer timeout passes, the loop takes the token as
    // accepted and goes on to subscribe.
    discord.set([](auto& s) { s.answer_authenticate = false; });
    write_file(t.parent_token_file(), plain_tokens("parent-tok").dump());
    // Asked before the loop starts, so the answer can come only from the token file in the parent
    // folder.
    EXPECT_EQ(t.reply("GET", "/api/auth/discord/status"), (Json{{"authorized", true}}));
    t.subsystem->start();
    ASSERT_TRUE(wait_until([&] { return t.authorized(); }));
    EXPECT_EQ(presented_tokens(discord), std::vector<std::string>{"parent-tok"});
    auto c = discord.commands();
    EXPECT_NE(std::find(c.begin(), c.end(), "SUBSCRIBE"), c.end());
  }
}

TEST(DiscordLinkTest, BrokenFramesEndTheConnectionAndTheLoopComesBack) {
  DiscordFixture t;
  FakeDiscord discord;
  write_file(t.token_file(), plain_tokens("tok").dump());
  t.subsystem->start();
  // The first two end the connection: text that is not JSON, and a header claiming 0x7fffffff
  // bytes with none behind it. The third is well formed and comes last because the connection
  // survives it.
  const std::string broken[] = {
      encode_frame(1, "{oops"),
      std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8),
      FakeDiscord::frame(
          2,
          Json{{"cmd", "DISPATCH"}, {"evt", "VOICE_SETTINGS_UPDATE"}, {"data", {{"mute", true}}}}),
  };
  auto settings_asked = [&] {
    auto c = discord.commands();
    return std::count(c.begin(), c.end(), "GET_VOICE_SETTINGS");
  };
  for (size_t i = 0; i < std::size(broken); ++i) {
    // Each followed connection asks for the settings once, so the count is 1 for the first frame,
    // 2 after the first reconnect and 3 after the second.
    const std::string& bytes = broken[i];
    // The loop follows a fresh connection.
    ASSERT_TRUE(wait_until([&] { return settings_asked() == static_cast<long>(i) + 1; }));
    // The command is seen before its answer has been read; the pause lets the loop settle into
    // following before the bytes arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken before the bytes go out, otherwise a quick reconnect could already be in the count and
    // the wait would never end.
    const int before = discord.connections();
    discord.send_raw_to_newest(bytes);
    if (bytes == broken[2]) {
      // An op-2 frame is a message like any other.
      ASSERT_TRUE(wait_until([&] { return t.fx.rt.state.get(&StateFields::discord_mute); }));
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return discord.connections() > before; }));
  }
}

TEST(DiscordLinkTest, LogoutAndWipeRemoveTheTokenInBothPlaces) {
  // Each route gets a fresh fixture, because the first run removes the files the second one needs.
  for (const char* route : {"/api/auth/discord/logout", "/api/wipe"}) {
    SCOPED_TRACE(route);
    DiscordFixture t;
    write_file(t.token_file(), "SEALED:7b7d");
    write_file(t.parent_token_file(), plain_tokens("p").dump());
    t.fx.rt.state.set(&StateFields::discord_authorized, true);
    EXPECT_EQ(t.reply("POST", route)["success"], true);
    EXPECT_FALSE(std::filesystem::exists(t.token_file()));
    EXPECT_FALSE(std::filesystem::exists(t.parent_token_file()));
    // Exactly one entry: the store is told to forget the sealed text, while the plain file in the
    // parent folder has nothing to forget and is just deleted.
    EXPECT_EQ(t.secrets->forgotten, std::set<std::string>{"SEALED:7b7d"});
    // Logout clears the flag; the wipe leaves it.
    EXPECT_EQ(t.authorized(), std::string(route) == "/api/wipe");
  }
  // With no files present the logout still reports success, so repeating it does no harm.
  DiscordFixture t;
  EXPECT_EQ(t.reply("GET", "/api/auth/discord/status"), (Json{{"authorized", false}}));
  EXPECT_EQ(t.reply("POST", "/api/auth/discord/logout"), (Json{{"success", true}}));
}

TEST(DiscordLinkTest, UnprotectedFallbackIsOwnerOnlyPlainText) {
  DiscordFixture t;
  FakeDiscord discord;
  // Makes protect fail. The authorisation must still succeed, with a warning in the log and the
  // tokens kept as plain JSON.
  t.secrets->refuse = true;
  LogCapture log;
  EXPECT_EQ(
      t.reply("POST", "/api/auth/discord", Json{{"clientId", "9"}, {"secret", "s"}})["success"],
      true);
  EXPECT_TRUE(log.contains_prefix("[DISCORD] Warning: token file kept readable by this user only"));
  // Parsed straight from the file without the store, which works only if the content was left
  // unsealed.
  const Json stored = Json::parse(read_file(t.token_file()));
  EXPECT_EQ(stored["access_token"], FakeTokenEndpoint::ACCESS_TOKEN);
}

TEST(DiscordLinkTest, ActionsSendTheirShortcutsToggleAnnounceAndRedraw) {
  struct Case {
    const char* type;
    std::string value;
    std::vector<std::string> keys;
    bool mute, deaf;
    bool announced;
    std::string log;
  };
  // Each action appears with and without its own value: an empty value sends the default shortcut,
  // any other is split at the plus signs, so ctrl+f4 becomes ctrl and f4. Leaving is no toggle, so
  // its cases expect no state change, event or drawing.
  const Case cases[] = {
      {"sys_discord_mute",
       "ctrl+alt+m",
       {"ctrl", "alt", "m"},
       true,
       false,
       true,
       "Discord Mute: Using custom hotkey ctrl+alt+m"},
      {"sys_discord_mute",
       "",
       {"ctrl", "shift", "m"},
       true,
       false,
       true,
       "Discord Mute: Sending default ctrl+shift+m"},
      {"sys_discord_deaf",
       "",
       {"ctrl", "shift", "d"},
       false,
       true,
       true,
       "Discord Deafen: Sending default ctrl+shift+d"},
      {"sys_discord_deaf",
       "f9",
       {"f9"},
       false,
       true,
       true,
       "Discord Deafen: Using custom hotkey f9"},
      {"sys_discord_leave",
       "",
       {"ctrl", "shift", "l"},
       false,
       false,
       false,
       "Discord Leave: Sending default ctrl+shift+l"},
      {"sys_discord_leave",
       "ctrl+f4",
       {"ctrl", "f4"},
       false,
       false,
       false,
       "Discord Leave: Using custom hotkey ctrl+f4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    DiscordFixture t;
    const GridPtr grid = t.fx.rt.get_current_grid();
    // The keys to redraw sit in slots 0 and 14 while the action is run for slot 3, so the drawing
    // must follow the type of the keys and not the slot that was pressed.
    t.fx.rt.state.set_slot(grid, "0", make_record({{"type", "sys_discord_mute"}}));
    t.fx.rt.state.set_slot(grid, "14", make_record({{"type", "sys_discord_deaf"}}));
    LogCapture log;
    const ActionHandler handler = t.fx.rt.action_handlers.find(c.type);
    ASSERT_TRUE(handler);
    handler(t.fx.rt, make_record({{"type", c.type}, {"value", c.value}}), "3");
    EXPECT_TRUE(log.contains(c.log));
    // One send in total, on the primary injector, with the keys in the order they are held.
    EXPECT_EQ(t.injector->sends(), std::vector<std::vector<std::string>>{c.keys});
    // Both flags start false in a new fixture, so one toggle gives true and the other flag must
    // stay as it was.
    EXPECT_EQ(t.fx.rt.state.get(&StateFields::discord_mute), c.mute);
    EXPECT_EQ(t.fx.rt.state.get(&StateFields::discord_deafen), c.deaf);
    const auto events = t.fx.sink->named("discord_update");
    if (c.announced) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(*events[0].payload, (Json{{"mute", c.mute}, {"deaf", c.deaf}}));
      const auto lines = t.fx.sent();
      ASSERT_EQ(lines.size(), 2u);
      // The comma is part of the match, so that slot 0 or 14 is not confused with a longer number.
      EXPECT_EQ(lines[0].rfind("BTN_IMG:0,", 0), 0u);
      EXPECT_EQ(lines[1].rfind("BTN_IMG:14,", 0), 0u);
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(t.fx.sent().empty());
    }
  }
}

}  // namespace
}  // namespace tavro
