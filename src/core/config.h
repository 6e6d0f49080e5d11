// config.json: loading (with the first-start copy of default_config.json and the older
// single-grid form) and saving through config.json.tmp and one replacing rename.
//
// Before a save replaces config.json, the file as it was goes to the backups folder
// (core/backups.h), at most once a minute; keep_backup makes one at once.
//
// Thread contract: load_config runs once, before other threads exist. save_config may be
// called from any thread; saves run one at a time, each reading the state under its lock
// (one consistent copy) and writing to the disk without holding it. keep_backup waits for a
// save in progress.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "core/backups.h"
#include "core/paths.h"
#include "core/state.h"

namespace tavro {

// The disk steps of a save; tests replace them to make a step fail.
struct ConfigFileOps {
  std::function<std::string(const std::filesystem::path&, std::string_view)> write_file_synced;
  std::function<std::string(const std::filesystem::path&, const std::filesystem::path&)>
      replace_file;
  static ConfigFileOps platform_default();
};

// The text form of the file: 4-space indent, ": ", non-ASCII as \u escapes (lower-case hex,
// surrogate pairs above U+FFFF), no line break at the end.
std::string config_text(const Json& document);

// A configuration document's pages (the legacy single-grid form read as page "main"), with
// its reserved keys taken into `state`'s persisted settings; absent keys get the values a
// load gives them. Throws when `document` is not an object.
PageMap apply_config_document(Json document, DeckState& state);

class ConfigStore {
 public:
  explicit ConfigStore(Paths paths, ConfigFileOps ops = ConfigFileOps::platform_default());

  // Reads config.json (or seeds it from default_config.json), sets the persisted
  // settings in `state` and returns the pages. Never fails: the fallback is one empty "main".
  PageMap load_config(DeckState& state) const;

  // Writes the pages and the persisted settings. Returns empty text on success, else the
  // reason (also logged); a caller that answers someone passes the reason on.
  std::string save_config(const DeckState& state) EXCLUDES(save_mu_);

  // Copies config.json as it is now into the backups, with `reason` ("wipe", "import"...).
  // Empty text on success, else the reason it failed (logged).
  std::string keep_backup(std::string_view reason) EXCLUDES(save_mu_);
  BackupStore& backups() { return backups_; }

  const Paths& paths() const { return paths_; }

 private:
  Paths paths_;
  ConfigFileOps ops_;
  Mutex save_mu_;
  BackupStore backups_;
};

}  // namespace tavro
