// The user's data is the user's alone on Linux: DATA_DIR and its folders 0700 (an older
// install's 0755 ones too), and the files written there 0600, whatever the umask lets
// through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "actions/keys.h"
#include "core/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "test_support.h"

namespace tavro {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataModes, FoldersAreTightenedAndFilesWrittenForTheUserAlone) {
  const mode_t old_umask = ::umask(022);
  TempDir root;
  Paths paths = Paths::with(root / "share", root / "data");
  paths.STARTUP_DIR = root / "bin";
  // An earlier version's folders, readable by everyone.
  fs::create_directories(paths.UPLOAD_FOLDER);
  for (const fs::path& dir : {paths.DATA_DIR, paths.UPLOAD_FOLDER}) ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(create_data_folders(paths), "");
  for (const fs::path& dir : {paths.DATA_DIR, paths.UPLOAD_FOLDER, paths.SOUNDS_FOLDER})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;

  // A DATA_DIR that is the executable's folder is not closed; its data folders are.
  Paths beside = Paths::with(root / "share", root / "bin");
  fs::create_directories(beside.DATA_DIR);
  ::chmod(beside.DATA_DIR.c_str(), 0755);
  ASSERT_EQ(create_data_folders(beside), "");
  EXPECT_EQ(mode_of(beside.DATA_DIR), 0755u);
  EXPECT_EQ(mode_of(beside.UPLOAD_FOLDER), 0700u);

  // The first start's copy of the shipped defaults, every save, uploads and the key log.
  testing::write_file(paths.BASE_DIR / "default_config.json", R"({"main": {}})");
  ::chmod((paths.BASE_DIR / "default_config.json").c_str(), 0644);
  DeckState state;
  ConfigStore store(paths);
  store.load_config(state);
  EXPECT_EQ(mode_of(paths.CONFIG_FILE), 0600u) << "copied defaults";
  fs::remove(paths.CONFIG_FILE);
  store.save_config(state);
  EXPECT_EQ(mode_of(paths.CONFIG_FILE), 0600u) << "saved";
  std::string error;
  ASSERT_TRUE(write_new_file(paths.UPLOAD_FOLDER / "face.png", "png", &error)) << error;
  EXPECT_EQ(mode_of(paths.UPLOAD_FOLDER / "face.png"), 0600u);
  log_action(paths.DATA_DIR / "action_log.txt", "ctrl+c");
  EXPECT_EQ(mode_of(paths.DATA_DIR / "action_log.txt"), 0600u);
  ::umask(old_umask);
}

}  // namespace
}  // namespace tavro
