// The per-user protection of the token file: a round trip through the system's store, and
// what lands on disk. Where the system has no store (Linux without a Secret Service), the
// round trip is skipped; user_secret_keyring_test runs it under a private keyring.
#include "platform/user_secret.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "discord/discord_tokens.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::read_file;

TEST(UserSecretTest, TokenFileRoundTripsProtectedThroughTheSystemStore) {
  testing::TempDir dir;
  auto store = platform::make_user_secret_store();
  std::string err;
  const std::string probe = R"({"access_token":"probe"})";
  auto sealed = store->protect(probe, &err);
  if (!sealed) GTEST_SKIP() << "no per-user store here: " << err;
  store->forget(*sealed);

  const Json tokens = {{"access_token", "tok-secret-42"}, {"client_id", "77"}};
  std::string warning;
  write_token_file(dir.path(), tokens, *store, &warning);
  EXPECT_EQ(warning, "");
  const std::string on_disk = read_file(dir / "discord_tokens.json");
  EXPECT_EQ(on_disk.find("tok-secret-42"), std::string::npos);
  EXPECT_NE(on_disk.find_first_not_of(" \t\r\n"), std::string::npos);
  EXPECT_NE(on_disk[on_disk.find_first_not_of(" \t\r\n")], '{');
  EXPECT_EQ(read_token_file(dir / "discord_tokens.json", *store), tokens);

  EXPECT_EQ(delete_token_files(dir.path(), *store), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "discord_tokens.json"));
}

// The new text goes to a file of its own that replaces the old one: a second name for the
// old file still shows the old text (a write in place would have changed both), and
// nothing else is left in the folder.
TEST(UserSecretTest, PrivateFileIsReplacedWholeNotRewrittenInPlace) {
  testing::TempDir dir;
  const auto file = dir / "f";
  EXPECT_EQ(platform::write_private_file(file, "a longer first text"), "");
  std::filesystem::create_hard_link(file, dir / "old");
  EXPECT_EQ(platform::write_private_file(file, "short"), "");
  EXPECT_EQ(read_file(file), "short");
  EXPECT_EQ(read_file(dir / "old"), "a longer first text");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "old"}));
  EXPECT_NE(platform::write_private_file(dir / "missing" / "f", "x"), "");

  // A failed write leaves the old file as it was.
  std::filesystem::create_directory(dir / "f.tmp");
  std::filesystem::create_directory(dir / "f.tmp" / "in-the-way");
  EXPECT_NE(platform::write_private_file(file, "lost"), "");
  EXPECT_EQ(read_file(file), "short");
}

}  // namespace
}  // namespace tavro
