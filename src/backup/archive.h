// Backup archives: a ZIP holding config.json, the face images and sounds the configuration
// uses (images/<name>, sounds/<name>) and manifest.json (version, date, counts). Export builds
// one from the running configuration, whole or one page with the folders under it. Import
// checks an archive completely, with nothing changed, into an ImportPlan; only a plan that
// passed is installed.
//
// Thread contract: free functions, callable from any thread; they read the deck state one
// access at a time and write files without holding its lock. Two installs must not overlap
// (the routes serialise them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"

namespace tavro {

struct ArchiveLimits {
  std::uint64_t archive = 64ull << 20;  // the archive file itself
  std::uint64_t total = 256ull << 20;   // all entries, uncompressed
  std::uint64_t config = 4ull << 20;    // config.json and manifest.json
  std::uint64_t image = 16ull << 20;
  std::uint64_t sound = 64ull << 20;  // as large as the sound route's upload
  size_t entries = 4096;
};

struct ExportedArchive {
  std::string file_name;  // "tavro-backup-2026-12-18.zip"
  std::string bytes;
};

// The whole configuration, or with `page` that page and the folder pages reached from it.
// Empty optional with `error` when the page does not exist or the archive cannot be written.
std::optional<ExportedArchive> export_archive(Runtime& rt, const std::optional<std::string>& page,
                                              std::string* error);

enum class ImportMode { kReplace, kAdd };

struct ImportPlan {
  ImportMode mode = ImportMode::kReplace;
  Json pages = Json::object();     // page id (as installed) -> grid
  Json settings = Json::object();  // reserved keys the archive holds (replace only)
  std::vector<std::string> pages_added, pages_replaced, pages_removed;
  std::map<std::string, std::string> renamed;  // archive's page id -> installed id (add)
  std::vector<std::pair<std::string, std::string>> images;  // file name -> re-encoded PNG
  std::vector<std::pair<std::string, std::string>> sounds;  // file name -> bytes
  std::vector<std::string> missing;  // files the configuration names that nobody has

  Json summary() const;  // what the UI shows before the user confirms
};

// Reads and checks `archive` (a file the caller owns); changes nothing. The refusal in
// words, or empty with `plan` filled.
std::string check_import(Runtime& rt, const std::filesystem::path& archive, ImportMode mode,
                         const ArchiveLimits& limits, ImportPlan* plan);

// Keeps a backup, writes the plan's files, installs its pages (and settings), saves,
// redraws the deck and tells the UI. Empty, or why the files could not be written (then the
// configuration is unchanged).
std::string install_import(Deck& deck, const ImportPlan& plan);

// Removes what an export or an import that was cut short left in DATA_DIR (their working
// files are named "export-*.zip.tmp", "import-*.zip.tmp" and "import-*").
void remove_archive_leftovers(const Paths& paths);

// Replaces the configuration by a configuration document (a backup): the pages and the
// persisted settings, then save, redraw and the UI told. Throws for a non-object.
std::string install_document(Deck& deck, const Json& document);

}  // namespace tavro
