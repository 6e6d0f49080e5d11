// The token file: owner-only, replaced whole at each start, and neither written nor read
// through a folder that is not the user's own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/api_token.h"
#include "test_support.h"

namespace tavro::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// XDG_RUNTIME_DIR points at a folder of the test's while one lives.
class RuntimeFolder {
 public:
  // The old value is copied before setenv(), which may invalidate the pointer from getenv(). An
  // empty saved_ means the variable was not set, which is different from set to an empty text.
  RuntimeFolder() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::chmod(dir_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable stops naming the folder first.
  ~RuntimeFolder() {
    if (saved_)
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Just the path; whether the folder exists is up to the test.
  fs::path folder() const { return dir_ / "tavro"; }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

mode_t mode_of(const fs::path& p) {
  // lstat() looks at a link itself and not at its target. If it fails, the zeroed struct gives
  // mode 0, which matches none of the modes expected here.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(ApiToken, EachStartWritesANewOwnerOnlyTokenThatReadsBack) {
  RuntimeFolder runtime;
  const std::string first = new_api_token(), second = new_api_token();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, second);
  ASSERT_EQ(publish_api_token(first), "");
  EXPECT_EQ(api_token_file(), runtime.folder() / "api-token");
  EXPECT_EQ(mode_of(runtime.folder()), 0700u);
  EXPECT_EQ(mode_of(api_token_file()), 0600u);
  EXPECT_EQ(read_api_token(nullptr), first);
  ASSERT_EQ(publish_api_token(second), "");
  EXPECT_EQ(read_api_token(nullptr), second);
  // Counts the folder's entries: after two publishes the token file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime.folder()), {}), 1) << "no leftovers";
}

TEST(ApiToken, AFolderOfOursOpenToOthersIsClosedUp) {
  RuntimeFolder runtime;
  // The folder is ours, so its mode is corrected and the publish succeeds. The mode is set
  // separately because the umask applies to create_directory().
  fs::create_directory(runtime.folder());
  ::chmod(runtime.folder().c_str(), 0755);
  ASSERT_EQ(publish_api_token(new_api_token()), "");
  EXPECT_EQ(mode_of(runtime.folder()), 0700u);
}

// What another user could plant: a folder of theirs, a link, a file anyone may read.
TEST(ApiToken, ForeignOrOpenPlacesAreRefused) {
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> plant;
    bool needs_root;
  };
  // Each place has mode 0700, so what gets it refused is the owner in the first case and the link
  // in the second.
  const Case cases[] = {
      {"a folder of another user",
       [&](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       true},
      {"a link to a folder",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-real");
         ::chmod((f.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(f.string() + "-real", f);
       },
       false},
  };
  for (const Case& c : cases) {
    // Giving a folder to another user takes root, and the account may not exist.
    if (c.needs_root && (::geteuid() != 0 || !nobody)) continue;
    SCOPED_TRACE(c.what);
    RuntimeFolder runtime;
    c.plant(runtime.folder());
    EXPECT_NE(publish_api_token(new_api_token()), "");
    std::string why;
    EXPECT_EQ(read_api_token(&why), std::nullopt);
    EXPECT_NE(why, "");
  }
  // A token file that others may read is not taken.
  RuntimeFolder runtime;
  // Published properly first, so the file's mode is the one thing wrong when it is read.
  ASSERT_EQ(publish_api_token(new_api_token()), "");
  ::chmod(api_token_file().c_str(), 0644);
  std::string why;
  EXPECT_EQ(read_api_token(&why), std::nullopt);
  EXPECT_NE(why.find("not a private file"), std::string::npos) << why;
}

}  // namespace
}  // namespace tavro::platform
