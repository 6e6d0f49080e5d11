/*
 * Builds a backup archive from the running configuration, describes a checked import for the UI,
 * and clears working files left by runs that were cut short. An export takes one copy of the
 * configuration document, narrows it to a page and its folders if asked, gathers the file names
 * its records use and reads those files into memory. The archive is then written to a working file
 * in the data folder, read back as bytes and deleted.
 */
#include "backup/archive.h"

#include "backup/archive_files.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "base/version.h"
#include "core/backups.h"
#include "core/files.h"
#include "core/log.h"
#include "core/persisted_settings.h"
#include "device/face_cache.h"
#include "device/image_converter.h"
#include "device/image_routes.h"
#include "device/image_store.h"
#include "pages/navigation.h"
#include "pages/page_routes.h"
#include "platform/sound_file.h"
#include "platform/zip_archive.h"

namespace tavro {
namespace fs = std::filesystem;
using archive_files::collect;
using archive_files::is_image_name;
using archive_files::is_setting_key;
using archive_files::is_sound_name;

namespace {

constexpr const char* kConfigEntry = "config.json";
constexpr const char* kManifestEntry = "manifest.json";
constexpr const char* kImagesDir = "images/";
constexpr const char* kSoundsDir = "sounds/";

// Callers must test `error`, not the returned text: an empty file gives an empty string and no
// error, because copying nothing marks `buf` as failed and not `in`.
std::string read_whole(const fs::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) {
    *error = "cannot read " + file.filename().string();
    return {};
  }
  return buf.str();
}

// The folder pages a grid's records open.
std::vector<std::string> folder_targets(const Json& grid) {
  std::vector<std::string> out;
  if (!grid.is_object()) return out;
  for (const auto& [key, record] : grid.items()) {
    if (!record.is_object() || json_text(record.value("type", Json())) != "folder") continue;
    const Json value = record.value("value", Json());
    if (value.is_string() && !value.get<std::string>().empty())
      out.push_back(value.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<ExportedArchive> export_archive(Runtime& rt, const std::optional<std::string>& page,
                                              std::string* error) {
  Json document = rt.state.config_document();
  Json config = Json::object();
  if (page) {
    // Settings sit beside the pages in the document, so a key such as "_page_names" would be found
    // by the first test and has to be ruled out by the second.
    if (!document.contains(*page) || is_setting_key(*page)) {
      *error = "Page not found";
      return std::nullopt;
    }
    // The page, then the folders under it, each once.
    std::vector<std::string> todo{*page};
    // Breadth-first walk. If "main" opens "a" and "a" opens "main", the second "main" is already
    // in `config` and is skipped, so loops between folders end. A folder whose page no longer
    // exists is skipped too. Settings never enter, so a page's archive carries none.
    while (!todo.empty()) {
      const std::string id = todo.front();
      todo.erase(todo.begin());
      if (config.contains(id) || !document.contains(id) || is_setting_key(id)) continue;
      config[id] = document[id];
      for (std::string& next : folder_targets(config[id])) todo.push_back(std::move(next));
    }
  } else {
    config = document;
  }

  // Sets, so a file used by several records is packed once.
  std::set<std::string> images, sounds;
  size_t page_count = 0;
  for (const auto& [id, grid] : config.items()) {
    if (is_setting_key(id) || !grid.is_object()) continue;
    ++page_count;
    for (const auto& [key, record] : grid.items()) collect(record, &images, &sounds);
  }

  std::vector<platform::ZipContent> contents;
  contents.push_back({kConfigEntry, config_text(config)});
  size_t image_count = 0, sound_count = 0;
  // Files the configuration names but nobody has are left out; the import reports them.
  for (const std::string& name : images) {
    // The same name rules as the import's: a file packed under another name would make
    // check_import refuse the whole archive.
    if (!is_image_name(name)) continue;
    std::string read_error;
    std::string data = read_whole(rt.paths.UPLOAD_FOLDER / name, &read_error);
    if (!read_error.empty()) continue;
    contents.push_back({kImagesDir + name, std::move(data)});
    ++image_count;
  }
  for (const std::string& name : sounds) {
    if (!is_sound_name(name)) continue;
    std::string read_error;
    std::string data = read_whole(rt.paths.SOUNDS_FOLDER / name, &read_error);
    if (!read_error.empty()) continue;
    contents.push_back({kSoundsDir + name, std::move(data)});
    ++sound_count;
  }
  const std::string now = utc_text(std::chrono::system_clock::now());
  // The image and sound counts are of files packed, not of names the records mention.
  Json manifest = {{"app", "Tavro"},      {"version", VERSION},    {"date", now},
                   {"pages", page_count}, {"images", image_count}, {"sounds", sound_count}};
  if (page) manifest["page"] = *page;
  contents.push_back({kManifestEntry, manifest.dump(4)});

  // The prefix and ending must stay in step with is_working_name, which finds this file at the
  // next start if the export is cut short.
  const fs::path tmp = rt.paths.DATA_DIR / ("export-" + random_hex(12) + ".zip.tmp");
  std::string write_error = platform::write_zip_archive(tmp, contents);
  ExportedArchive out;
  if (write_error.empty()) out.bytes = read_whole(tmp, &write_error);
  std::error_code ec;
  // Runs after success and failure alike. Its own error code keeps a failed removal from failing
  // the export.
  fs::remove(tmp, ec);
  if (!write_error.empty()) {
    *error = "Could not build the archive: " + write_error;
    return std::nullopt;
  }
  out.file_name = "tavro-backup-" + now.substr(0, 10) + ".zip";
  return out;
}

namespace {

// "import-" or "export-", 12 lower-case hexadecimal digits, then `tail`.
bool is_working_name(const std::string& name, std::string_view tail) {
  // The length test comes first because the digits are then read at fixed places, 7 to 18. An
  // export's working file has 7 + 12 + 8 = 27 characters.
  if (name.size() != 7 + 12 + tail.size()) return false;
  if (!name.starts_with("import-") && !name.starts_with("export-")) return false;
  if (!name.ends_with(tail)) return false;
  return std::all_of(name.begin() + 7, name.begin() + 19,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remove_archive_leftovers(const Paths& paths) {
  std::error_code ec;
  // Names are gathered first and removed afterwards, so the folder does not change while it is
  // being walked.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(paths.DATA_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only an import makes a working folder, so the form without an ending counts for "import-"
    // alone.
    if (is_working_name(name, ".zip.tmp") ||
        (name.starts_with("import-") && is_working_name(name, ""))) {
      leftovers.push_back(it->path());
    }
  }
  for (const fs::path& p : leftovers) {
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

// Gives the file names only; the images' and sounds' bytes stay in the plan.
Json ImportPlan::summary() const {
  Json renamed_json = Json::object();
  for (const auto& [from, to] : renamed) renamed_json[from] = to;
  Json image_names = Json::array(), sound_names = Json::array();
  for (const auto& [name, data] : images) image_names.push_back(name);
  for (const auto& [name, data] : sounds) sound_names.push_back(name);
  return Json{{"mode", mode == ImportMode::kAdd ? "add" : "replace"},
              {"pages_added", pages_added},
              {"pages_replaced", pages_replaced},
              {"pages_removed", pages_removed},
              {"pages_renamed", renamed_json},
              {"images", image_names},
              {"sounds", sound_names},
              {"missing", missing}};
}

}  // namespace tavro
