// The voice loop's reading of the token file: the secret store (which may prompt the user)
// is asked once per version of the file, and after a refusal only at doubling waits, on a
// clock the test moves.
#include "discord/token_reader.h"

#include <gtest/gtest.h>

#include "discord_test_support.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Status = TokenFileReader::Status;

TEST(TokenFileReaderTest, RefusalsAreAskedAgainOnlyAtDoublingWaitsAndANewFileAtOnce) {
  testing::TempDir dir;
  testing::SealingSecretStore store;
  const auto file = dir / "discord_tokens.json";
  auto seal = [&](const std::string& token) {
    testing::write_file(file, *store.protect(Json{{"access_token", token}}.dump(), nullptr));
  };
  seal("first");
  store.refuse_unprotect = true;
  TokenFileReader reader(5s, 40s);
  const auto t0 = TokenFileReader::Clock::now();

  // (seconds after t0, what the read gives, how often the store was asked by then)
  struct Step {
    int at;
    Status status;
    int asked;
  };
  const Step steps[] = {
      {0, Status::kFailed, 1},   {1, Status::kWaiting, 1},  {9, Status::kWaiting, 1},
      {10, Status::kFailed, 2},  {29, Status::kWaiting, 2}, {30, Status::kFailed, 3},
      {69, Status::kWaiting, 3}, {70, Status::kFailed, 4},  {109, Status::kWaiting, 4},
      {110, Status::kFailed, 5},  // the waits stop growing at 40 s
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const auto got = reader.read(file, store, t0 + std::chrono::seconds(s.at));
    EXPECT_EQ(got.status, s.status);
    EXPECT_NE(got.error.find("the keyring is locked"), std::string::npos) << got.error;
    EXPECT_EQ(store.unprotects.load(), s.asked);
  }

  // A new authorisation writes a new file: it is read at once, and then kept.
  store.refuse_unprotect = false;
  seal("second");
  for (int at : {111, 112, 500}) {
    const auto got = reader.read(file, store, t0 + std::chrono::seconds(at));
    ASSERT_EQ(got.status, Status::kTokens);
    EXPECT_EQ(got.tokens["access_token"], "second");
  }
  EXPECT_EQ(store.unprotects.load(), 6);

  // A file that cannot be read is no refusal of the store: nothing is asked.
  std::filesystem::remove(file);
  EXPECT_EQ(reader.read(file, store, t0 + 501s).status, Status::kFailed);
  EXPECT_EQ(store.unprotects.load(), 6);
  // Plain JSON needs no store at all.
  testing::write_file(file, R"({"access_token":"plain"})");
  EXPECT_EQ(reader.read(file, store, t0 + 502s).tokens["access_token"], "plain");
  EXPECT_EQ(store.unprotects.load(), 6);
}

}  // namespace
}  // namespace tavro
