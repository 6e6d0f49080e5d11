// What another account plants where Tavro looks for Discord would receive the access token
// (a socket listening as the client in the shared /tmp when there is no runtime folder) or
// hand Tavro its own (a token file beside an unpacked copy's data folder): both are skipped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "discord/discord_ipc.h"
#include "discord/discord_tokens.h"
#include "fake_discord.h"
#include "ipc_env.h"
#include "test_support.h"

namespace tavro {
namespace {

TEST(DiscordIpcOwner, AnotherUsersSocketIsSkippedAndSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's socket needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::TempDir dir;
  testing::use_private_ipc_dir(dir.path());
  std::string err;
  // The squatter on index 0, and the user's own client on index 3.
  std::unique_ptr<platform::LocalIpcListener> planted = platform::listen_discord_ipc(0, &err);
  ASSERT_TRUE(planted) << err;
  const std::filesystem::path socket = dir / "discord-ipc-0";
  ASSERT_EQ(::chown(socket.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  testing::FakeDiscord discord;

  testing::LogCapture log;
  DiscordIPC ipc("4242");
  ASSERT_TRUE(ipc.connect());
  EXPECT_TRUE(log.contains("[DISCORD IPC] Skipped " + socket.string() + ": owned by user " +
                           std::to_string(nobody->pw_uid) + " (not this user's)"));
  EXPECT_TRUE(log.contains("[DISCORD IPC] Connected to pipe 3"));
  EXPECT_EQ(planted->accept(std::chrono::milliseconds(200)), nullptr);  // never reached
}

TEST(DiscordIpcOwner, AnotherUsersTokenFileBesideTheDataFolderIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::TempDir dir;
  const std::filesystem::path data = dir / "Tavro";
  const std::filesystem::path parent_file = token_file_in_parent(data);
  testing::write_file(parent_file, R"({"access_token":"theirs"})");
  EXPECT_EQ(choose_token_file(data), parent_file);  // the user's own is read
  EXPECT_TRUE(token_file_exists(data));

  ASSERT_EQ(::chown(parent_file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string skipped;
  EXPECT_EQ(choose_token_file(data, &skipped), token_file_in_data_dir(data));
  EXPECT_EQ(skipped, parent_file.string() + ": owned by user " + std::to_string(nobody->pw_uid));
  EXPECT_FALSE(token_file_exists(data));
}

}  // namespace
}  // namespace tavro
