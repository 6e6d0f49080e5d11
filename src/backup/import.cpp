// The import side of backup archives (backup/archive.h): checking an archive into a plan,
// and installing a plan or a backed-up configuration document.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "backup/archive.h"
#include "backup/archive_files.h"
#include "core/files.h"
#include "core/log.h"
#include "core/persisted_settings.h"
#include "device/image_converter.h"
#include "device/image_routes.h"
#include "device/image_store.h"
#include "pages/navigation.h"
#include "pages/page_routes.h"
#include "platform/ownership.h"
#include "platform/sound_file.h"
#include "platform/zip_archive.h"

namespace tavro {
namespace fs = std::filesystem;
using archive_files::collect;
using archive_files::is_image_name;
using archive_files::is_sound_name;

namespace {

// Rounds down to whole MiB: 64 << 20 gives "64 MiB", and one and a half would read "1 MiB".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A name that stays inside the archive's own folder: relative, "/"-separated, without ".",
// ".." or empty parts, drive letters, back slashes or NUL.
bool stays_inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // The length 3 is given because the set contains a NUL, at which a plain literal would end.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return false;
  std::string_view rest = name;
  // One closing "/" marks a folder and is dropped: "images/" passes as "images". "images//" keeps
  // one slash, so its last part is empty and the name is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t end = std::min(rest.find('/', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

enum class Kind { kConfig, kManifest, kImage, kSound };

// `index` is the entry's place in the archive. It selects what to extract and also starts the
// temporary file's name, which keeps an image and a sound of the same name apart.
struct Wanted {
  size_t index;
  Kind kind;
  std::string name;  // the file name (images, sounds) or the entry name
  std::string data;
};

// Removes the extraction folder whatever happens.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Walks a record and its nested steps depth first and returns the first problem with its place,
// such as "page 'main', slot 3, step 2: ...". Steps are counted from 1, slots as their keys from
// 0. Only std::invalid_argument becomes a refusal in words; other exceptions pass to the caller.
std::string check_record_tree(const Json& record, const std::string& where) {
  if (!record.is_object()) return where + " is not a record (an object)";
  try {
    check_record(record);
  } catch (const std::invalid_argument& e) {
    return where + ": " + e.what();
  }
  // A null list counts as absent. collect and follow_renames also pass over an "actions" that is
  // not an array.
  if (auto it = record.find("actions"); it != record.end() && !it->is_null()) {
    if (!it->is_array()) return where + ": 'actions' is not a list";
    for (size_t i = 0; i < it->size(); ++i) {
      if (std::string err = check_record_tree((*it)[i], where + ", step " + std::to_string(i + 1));
          !err.empty())
        return err;
    }
  }
  return {};
}

// The shape the editing routes give a configuration: pages of slots "0".."14" holding
// records they accept, and the settings with the types they store.
std::string check_shape(const Json& doc) {
  if (!doc.is_object()) return "config.json is not a JSON object";
  size_t pages = 0;
  for (const auto& [key, value] : doc.items()) {
    if (archive_files::is_setting_key(key)) {
      // The key decides the type: two maps of strings, two booleans, a volume from 0 to 100, and
      // for the rest a string, number or null. The volume's type is tested before its value is
      // read, so 100 passes while 101 and "50" are refused. A persisted setting of a new type
      // needs its own case here.
      const bool ok =
          key == "_auto_profiles" || key == "_page_names"
              ? value.is_object() && std::all_of(value.begin(), value.end(),
                                                 [](const Json& v) { return v.is_string(); })
          : key == "_mic_passthrough" || key == "_auto_switch_enabled" ? value.is_boolean()
          : key == "_master_volume"
              ? value.is_number() && value.get<double>() >= 0 && value.get<double>() <= 100
              : value.is_string() || value.is_number() || value.is_null();
      if (!ok) return "config.json: the setting " + key + " has a value of the wrong kind";
      continue;
    }
    ++pages;
    const std::string where = "page '" + key + "'";
    // The cast matters where char is signed: bytes of non-ASCII UTF-8 letters would be negative
    // there and count as control characters.
    if (key.empty() || key.size() > 200 || std::any_of(key.begin(), key.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20;
        }))
      return "config.json: a page id is empty, too long or holds control characters";
    if (!value.is_object()) return "config.json: " + where + " is not a grid (an object)";
    for (const auto& [slot, record] : value.items()) {
      if (!is_slot_key(slot))
        return "config.json: " + where + " has a slot '" + slot + "' (0 to 14)";
      if (std::string err = check_record_tree(record, where + ", slot " + slot); !err.empty())
        return "config.json: " + err;
    }
  }
  // Settings alone are not enough: replacing with such an archive would leave nothing but an empty
  // main page.
  if (pages == 0) return "config.json holds no page";
  return {};
}

// Folder records (and folder steps) that open a renamed page open its new id.
void follow_renames(Json& record, const std::map<std::string, std::string>& renamed) {
  // Changes the record in place, with one lookup for each folder value; nested steps are followed
  // through "actions". A target that was not renamed stays as it is.
  if (!record.is_object()) return;
  if (json_text(record.value("type", Json())) == "folder") {
    const Json v = record.value("value", Json());
    if (v.is_string()) {
      if (auto it = renamed.find(v.get<std::string>()); it != renamed.end())
        record["value"] = it->second;
    }
  }
  if (auto it = record.find("actions"); it != record.end() && it->is_array()) {
    for (Json& step : *it) follow_renames(step, renamed);
  }
}

// Draws random endings until one is free. "folder_" ids get a wholly new ending, "main" becomes
// "pg_main_" plus digits, and "games" becomes "games_" plus digits. The id is not reserved here:
// the caller has to add it to `taken`.
std::string fresh_id(const std::string& id, const std::set<std::string>& taken) {
  for (;;) {
    std::string candidate;
    if (id.rfind("folder_", 0) == 0) {
      candidate = "folder_" + random_hex(6);
    } else {
      candidate = (id == "main" ? std::string("pg_main") : id) + "_" + random_hex(4);
    }
    if (!taken.count(candidate)) return candidate;
  }
}

// The deck and the UI after the pages changed as a whole.
std::string settle(Deck& deck) {
  Runtime& rt = deck.runtime();
  const std::string current = rt.state.get(&StateFields::current_page);
  // The page on show may be gone after a replacement. Falling back to "main" works because both
  // callers that replace the pages make sure it exists.
  if (!rt.state.has_page(current)) rt.state.set(&StateFields::current_page, std::string("main"));
  // The error is kept until the end: the pages in memory have already changed, so the deck and the
  // UI must follow even when saving failed.
  const std::string save_error = rt.save_config();
  deck.redraw();
  const GridPtr grid = rt.get_current_grid();
  rt.events.emit("page_changed", Json{{"page", rt.state.get(&StateFields::current_page)},
                                      {"grid", rt.state.grid_json(grid)}});
  return save_error;
}

}  // namespace

// Works from cheap tests to costly ones: file size, names and declared sizes, extraction and
// decoding, the configuration's shape, then the comparison with the current pages. `plan` must
// arrive empty because the lists are appended to. After a refusal it may be partly filled and must
// not be installed.
std::string check_import(Runtime& rt, const fs::path& archive, ImportMode mode,
                         const ArchiveLimits& limits, ImportPlan* plan) {
  std::error_code ec;
  const std::uintmax_t archive_size = fs::file_size(archive, ec);
  if (ec) return "The archive cannot be read: " + ec.message();
  if (archive_size > limits.archive) return "The archive is larger than " + mib(limits.archive);
  std::string open_error;
  auto zip = platform::open_zip_archive(archive, &open_error);
  if (!zip) return "This is not a backup archive: " + open_error;
  const auto& entries = zip->entries();
  if (entries.size() > limits.entries) return "The archive holds too many entries";

  // Names and declared sizes, before a single byte is inflated.
  std::vector<Wanted> wanted;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const platform::ZipEntry& e = entries[i];
    if (!stays_inside(e.name)) return "The archive holds an entry outside its folder: " + e.name;
    if (e.is_symlink) return "The archive holds a link (" + e.name + "); links are not accepted";
    // Names are unique from here on, so there is at most one config.json and one file for each
    // image or sound name.
    if (!seen.insert(e.name).second) return "The archive holds " + e.name + " twice";
    // Entries for the two folders are optional, since the files carry the folder in their own
    // names.
    if (e.is_directory) {
      if (e.name != "images/" && e.name != "sounds/")
        return "The archive holds an unexpected folder: " + e.name;
      continue;
    }
    Wanted w{i, Kind::kConfig, e.name, {}};
    std::uint64_t limit = limits.config;
    if (e.name == "config.json") {
      w.kind = Kind::kConfig;
    } else if (e.name == "manifest.json") {
      w.kind = Kind::kManifest;
    } else if (e.name.rfind("images/", 0) == 0 && is_image_name(e.name.substr(7))) {
      // "images/" and "sounds/" are both 7 characters long, so the rest is the file name. Deeper
      // folders do not pass: "sounds/x/a.wav" leaves "x/a.wav", and is_sound_name refuses the
      // slash.
      w = {i, Kind::kImage, e.name.substr(7), {}};
      limit = limits.image;
    } else if (e.name.rfind("sounds/", 0) == 0 && is_sound_name(e.name.substr(7))) {
      w = {i, Kind::kSound, e.name.substr(7), {}};
      limit = limits.sound;
    } else {
      return "The archive holds an unexpected file: " + e.name;
    }
    if (e.size > limit) return e.name + " is larger than " + mib(limit);
    // The sum is tested after each entry, so it passes the total by at most one entry. With the
    // default limits it stays at or below 256 + 64 = 320 MiB and cannot overflow.
    total += e.size;
    if (total > limits.total) return "The archive's contents are larger than " + mib(limits.total);
    wanted.push_back(std::move(w));
  }
  // The manifest may be absent; the configuration may not.
  if (!seen.count("config.json")) return "The archive holds no config.json";

  // The guard exists before the folder does, so a failure while creating it is cleaned up as well.
  // The name is one remove_archive_leftovers recognises, should the program end in the middle.
  TempFolder temp{rt.paths.DATA_DIR / ("import-" + random_hex(12))};
  fs::create_directories(temp.path, ec);
  if (ec) return "Could not make a folder to check the archive in: " + ec.message();
  (void)platform::keep_private(temp.path);
  Json config;
  for (Wanted& w : wanted) {
    // The entry's own (checked) name keeps its extension, which the sound library reads.
    const fs::path file =
        temp.path / (std::to_string(w.index) + "_" + fs::path(w.name).filename().string());
    const std::string entry = entries[w.index].name;
    if (std::string err = zip->extract(w.index, file); !err.empty())
      return "Could not read " + entry + " from the archive: " + err;
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    w.data = buf.str();
    switch (w.kind) {
      case Kind::kConfig:
        // Only broken JSON is refused here. Whether the value is an object is left to check_shape,
        // once all entries are read.
        config = Json::parse(w.data, nullptr, false);
        if (config.is_discarded()) return "config.json is not JSON";
        break;
      case Kind::kManifest:
        // Being an object is all that is asked of the manifest; its version and counts do not
        // affect the import.
        if (!Json::parse(w.data, nullptr, false).is_object())
          return "manifest.json is not a JSON object";
        break;
      case Kind::kImage: {
        // Re-encoded: what is installed is what the image helper wrote, never the archive's
        // bytes.
        auto fitted = image_converter(rt).fit_upload(w.data);
        if (!fitted.ok()) return entry + " is not an image: " + fitted.error;
        plan->images.emplace_back(w.name, std::move(fitted.value.png));
        break;
      }
      case Kind::kSound: {
        std::string decode_error;
        // Decoding is only a test. Unlike an image, a sound is installed with the bytes it had in
        // the archive.
        if (!platform::decode_sound_file(file, &decode_error))
          return entry + " is not a sound: " + decode_error;
        plan->sounds.emplace_back(w.name, std::move(w.data));
        break;
      }
    }
    fs::remove(file, ec);
  }
  // The loops below rely on this: each key that is not a setting is then a page whose slots hold
  // valid records.
  if (std::string err = check_shape(config); !err.empty()) return err;

  // The pages as they will be installed.
  plan->mode = mode;
  const std::vector<std::string> current = rt.state.page_ids();
  // Starts with the deck's pages and grows with each id given out. If a new id happens to equal
  // that of a later page in the archive, that page is found taken and renamed in its turn.
  std::set<std::string> taken(current.begin(), current.end());
  std::set<std::string> images, sounds;
  for (const auto& [id, value] : config.items()) {
    if (archive_files::is_setting_key(id)) {
      // When adding, the archive's settings are dropped and the user's own stay.
      if (mode == ImportMode::kReplace) plan->settings[id] = value;
      continue;
    }
    for (const auto& [slot, record] : value.items()) collect(record, &images, &sounds);
    const bool exists = taken.count(id) > 0;
    // If the deck has "main" and the archive brings "main" and "music", the first gets an id
    // beginning "pg_main_" and "music" keeps its own.
    if (mode == ImportMode::kAdd && exists) {
      const std::string to = fresh_id(id, taken);
      plan->renamed[id] = to;
      taken.insert(to);
      plan->pages_added.push_back(to);
    } else if (mode == ImportMode::kReplace && exists) {
      plan->pages_replaced.push_back(id);
    } else {
      plan->pages_added.push_back(id);
      taken.insert(id);
    }
  }
  // A second pass, because a record may open a page that comes later in the document; the renames
  // are complete only after the first loop.
  for (const auto& [id, value] : config.items()) {
    if (archive_files::is_setting_key(id)) continue;
    Json grid = value;
    for (auto& [slot, record] : grid.items()) follow_renames(record, plan->renamed);
    auto it = plan->renamed.find(id);
    plan->pages[it == plan->renamed.end() ? id : it->second] = std::move(grid);
  }
  if (mode == ImportMode::kReplace) {
    for (const std::string& id : current) {
      // "main" is not listed as removed: when the archive lacks it, install_import puts an empty
      // page in its place.
      if (!plan->pages.contains(id) && id != "main") plan->pages_removed.push_back(id);
    }
  }
  for (const std::string& name : images) {
    // A file is missing only when neither the archive nor the upload folder has it. A lookup that
    // fails counts as not there.
    const bool carried = std::any_of(plan->images.begin(), plan->images.end(),
                                     [&](const auto& i) { return i.first == name; });
    if (!carried && !fs::exists(rt.paths.UPLOAD_FOLDER / name, ec)) plan->missing.push_back(name);
  }
  for (const std::string& name : sounds) {
    const bool carried = std::any_of(plan->sounds.begin(), plan->sounds.end(),
                                     [&](const auto& s) { return s.first == name; });
    if (!carried && !fs::exists(rt.paths.SOUNDS_FOLDER / name, ec)) plan->missing.push_back(name);
  }
  return {};
}

// The order matters: first a backup, then the files, then the pages, so that no installed page
// refers to a file still to be written. A failed write returns before the configuration is
// touched, though files written before it remain. The backup's result is ignored, so failing to
// keep one does not stop the import.
std::string install_import(Deck& deck, const ImportPlan& plan) {
  Runtime& rt = deck.runtime();
  (void)rt.config.keep_backup("import");
  std::string error;
  for (const auto& [name, png] : plan.images) {
    if (!write_new_file(rt.paths.UPLOAD_FOLDER / name, png, &error)) return error;
  }
  for (const auto& [name, data] : plan.sounds) {
    if (!write_new_file(rt.paths.SOUNDS_FOLDER / name, data, &error)) return error;
  }
  if (plan.mode == ImportMode::kAdd) {
    // The check gave these pages ids that were free, so the deck's own pages and settings stay as
    // they are.
    for (const auto& [id, grid] : plan.pages.items()) rt.state.set_page(id, grid_from_json(grid));
  } else {
    // The archive's settings, and the current ones where it has none (a page's archive).
    Json document = plan.pages;
    if (!document.contains("main")) document["main"] = Json::object();
    // Read before apply_config_document is handed the live state, so these are still the user's
    // values. `now` is const and its lookup cannot add a key, so config_document has to supply
    // every persisted setting.
    const Json now = rt.state.config_document();
    for (const PersistedSetting& s : persisted_settings()) {
      document[s.key] = plan.settings.contains(s.key) ? plan.settings[s.key] : now[s.key];
    }
    PageMap pages = apply_config_document(std::move(document), rt.state);
    rt.state.replace_pages(std::move(pages));
  }
  log_line("[CONFIG] Imported " + std::to_string(plan.pages.size()) + " pages, " +
           std::to_string(plan.images.size()) + " images, " + std::to_string(plan.sounds.size()) +
           " sounds");
  // A save error is returned from here too, and by then the new pages are already in use.
  return settle(deck);
}

// Keeps no backup itself; restore_backup does that before calling.
std::string install_document(Deck& deck, const Json& document) {
  Runtime& rt = deck.runtime();
  PageMap pages = apply_config_document(document, rt.state);
  // A document without "main" gets an empty one, which settle needs as its fallback page.
  if (pages.find("main") == pages.end()) pages["main"] = make_empty_grid();
  rt.state.replace_pages(std::move(pages));
  return settle(deck);
}

}  // namespace tavro
