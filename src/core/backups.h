// Automatic backups of config.json in DATA_DIR/backups: the file as it was before a change
// is copied there as "config-<UTC time>-<reason>.json" (reason: edit, wipe, import, restore,
// update). The other reasons always make one; an edit makes one only when no backup was made
// in the minute before. The newest 50 are kept; files are the user's alone.
//
// Thread contract: every method may be called from any thread; backups are made one at a
// time. Only files are touched: no method reads or changes the deck state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tavro {

struct BackupInfo {
  std::string name;    // the file name in the backups folder
  std::string time;    // UTC, "2026-12-18T08:05:03.123Z"
  std::string reason;  // "edit", "wipe", "import", "restore", "update"
  std::uintmax_t size = 0;
};

class BackupStore {
 public:
  static constexpr size_t kKept = 50;
  static constexpr std::chrono::seconds kEditInterval{60};
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `config` is the file backed up; `folder` where its copies go.
  BackupStore(
      std::filesystem::path config, std::filesystem::path folder,
      WallClock now = [] { return std::chrono::system_clock::now(); });

  // Copies the configuration file as it is now, when there is one. Empty text on success
  // (and when there is nothing to copy), else the reason.
  std::string keep(std::string_view reason) EXCLUDES(mu_);
  // As keep("edit"), unless a backup was made less than a minute ago.
  std::string keep_for_edit() EXCLUDES(mu_);

  // The backups, newest first.
  std::vector<BackupInfo> list() const;
  // The file of the backup named `name`, when it is one of ours.
  std::optional<std::filesystem::path> file_of(std::string_view name) const;

  const std::filesystem::path& folder() const { return folder_; }
  void set_clock(WallClock now) EXCLUDES(mu_);

 private:
  std::string keep_locked(std::string_view reason, bool* made) REQUIRES(mu_);
  void prune() REQUIRES(mu_);

  const std::filesystem::path config_;
  const std::filesystem::path folder_;
  mutable Mutex mu_;
  WallClock now_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> last_kept_ GUARDED_BY(mu_);
};

// "2026-12-18T08:05:03.123Z" for a UTC time point.
std::string utc_text(std::chrono::system_clock::time_point t);

}  // namespace tavro
