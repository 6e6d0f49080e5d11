// Linux: the owner-only mode of the token file, and the Secret Service's absence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "discord/discord_tokens.h"
#include "platform/user_secret.h"
#include "test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// The file starts with mode 0777 and must end as 0600, so write_private_file may not carry over
// the permissions of the file it replaces.
TEST(UserSecretLinuxTest, PrivateFileIsOwnerOnlyEvenWhenItWasWider) {
  testing::TempDir dir;
  const auto file = dir / "discord_tokens.json";
  testing::write_file(file, "old");
  fs::permissions(file, fs::perms::all);
  ASSERT_EQ(platform::write_private_file(file, "{}"), "");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Both variables are changed because D-Bus clients may fall back to the "bus" socket in
// XDG_RUNTIME_DIR when no address is set; an empty folder has none.
TEST(UserSecretLinuxTest, WithoutASessionBusProtectionIsRefusedAtOnce) {
  testing::TempDir dir;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied, since changing the environment can invalidate the pointer getenv returned.
  const std::string saved_bus = bus ? bus : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  std::string err;
  // EXPECT rather than ASSERT, so that a failure still reaches the lines that restore the
  // environment for later tests.
  EXPECT_FALSE(platform::make_user_secret_store()->protect("{}", &err).has_value());
  EXPECT_NE(err, "");
  if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_runtime.empty())
    ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// The Secret Service keeps the token outside the file: replacing or deleting the file
// removes that item too.
TEST(UserSecretLinuxTest, KeyringItemsGoWithTheirFile) {
  testing::TempDir dir;
  auto store = platform::make_user_secret_store();
  std::string err, warning;
  if (auto probe = store->protect("{}", &err)) {
    // The probe may have stored an item of its own, so it is forgotten before the real steps.
    store->forget(*probe);
  } else {
    GTEST_SKIP() << "no Secret Service here: " << err;
  }
  write_token_file(dir.path(), Json{{"access_token", "first"}}, *store, &warning);
  // Kept so that the old protected text can be tried again after the file has been replaced: it
  // must no longer open.
  const std::string first = testing::read_file(dir / "discord_tokens.json");
  write_token_file(dir.path(), Json{{"access_token", "second"}}, *store, &warning);
  EXPECT_FALSE(store->unprotect(first, &err).has_value());
  const std::string second = testing::read_file(dir / "discord_tokens.json");
  // Shows that the second write removed only the first item, and that the refusal after deletion
  // comes from the deletion.
  ASSERT_TRUE(store->unprotect(second, &err).has_value()) << err;
  EXPECT_EQ(delete_token_files(dir.path(), *store), "");
  EXPECT_FALSE(store->unprotect(second, &err).has_value());
}

}  // namespace
}  // namespace tavro
