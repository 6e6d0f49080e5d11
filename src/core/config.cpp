/*
 * Moves the configuration between its JSON file and the DeckState. Loading parses the file, takes
 * the reserved setting keys into the state and reads what is left as pages; with no file, it first
 * copies the defaults into place. Saving asks for a backup, writes the new text to a temporary
 * file and then puts that over the old one. save_mu_ makes saves and requested backups take turns.
 */
#include "core/config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/persisted_settings.h"
#include "platform/durable_file.h"
#include "platform/ownership.h"

namespace tavro {
namespace fs = std::filesystem;

ConfigFileOps ConfigFileOps::platform_default() {
  return ConfigFileOps{platform::write_file_synced, platform::replace_file};
}

std::string config_text(const Json& document) { return document.dump(4, ' ', true); }

namespace {

// Throws when the file cannot be opened, read or parsed, or when its top level is not an object;
// load_config answers each with the fallback page.
Json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + path.string() + "'");
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
  Json doc = Json::parse(buf.str());
  if (!doc.is_object())
    throw std::runtime_error("top level of '" + path.string() + "' is not an object");
  return doc;
}

// Null, zero and empty arrays or objects count as false, so a file may also give a bool setting as
// 0 or 1.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Takes the reserved keys out of `doc` into the state's persisted settings.
void take_reserved_keys(Json& doc, DeckState& state) {
  // One entry per row of persisted_settings(), in the same order, because the update below matches
  // them by index.
  std::vector<std::optional<Json>> values;
  for (const PersistedSetting& setting : persisted_settings()) {
    auto it = doc.find(setting.key);
    if (it == doc.end()) {
      values.push_back(setting.when_absent);
    } else {
      values.emplace_back(std::move(*it));
      // The key must go, or pages_from would read it as a page.
      doc.erase(setting.key);
    }
  }
  state.update([&](StateFields& f) {
    for (size_t i = 0; i < values.size(); ++i) {
      // Neither a value in the file nor a default, as "_auto_profiles" can have: the field stays
      // as it was.
      if (!values[i]) continue;
      const auto& field = persisted_settings()[i].field;
      if (auto json_field = std::get_if<Json StateFields::*>(&field))
        f.** json_field = *values[i];
      else
        f.*std::get<bool StateFields::*>(field) = truthy(*values[i]);
    }
  });
}

PageMap pages_from(const Json& doc) {
  PageMap pages;
  for (const auto& [id, grid] : doc.items()) pages[id] = grid_from_json(grid);
  return pages;
}

// Gives "['main', 'work']" for two keys and "[]" for none.
std::string key_list(const Json& doc) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : doc.items()) {
    if (!first) out += ", ";
    first = false;
    out += "'" + item.key() + "'";
  }
  return out + "]";
}

PageMap fallback_pages() {
  PageMap pages;
  pages["main"] = make_empty_grid();
  return pages;
}

}  // namespace

PageMap apply_config_document(Json doc, DeckState& state) {
  if (!doc.is_object()) throw std::runtime_error("the configuration is not an object");
  take_reserved_keys(doc, state);
  // Comes after the reserved keys are out, so that they do not land inside the grid: {"_hold_ms":
  // 400, "a": x} has become {"a": x} and now turns into {"main": {"a": x}}.
  if (!doc.contains("main")) {
    Json legacy = Json::object();
    legacy["main"] = std::move(doc);
    doc = std::move(legacy);
  }
  return pages_from(doc);
}

// backups_ is built from the member paths_, as the parameter is moved from by then; paths_ must
// therefore stay declared before backups_.
ConfigStore::ConfigStore(Paths paths, ConfigFileOps ops)
    : paths_(std::move(paths)),
      ops_(std::move(ops)),
      backups_(paths_.CONFIG_FILE, paths_.DATA_DIR / "backups") {}

std::string ConfigStore::keep_backup(std::string_view reason) {
  // The lock order is save_mu_ first, then the backup store's own mutex, here and in save_config.
  MutexLock lock(save_mu_);
  return backups_.keep(reason);
}

PageMap ConfigStore::load_config(DeckState& state) const {
  const fs::path& config = paths_.CONFIG_FILE;
  log_line("[DEBUG] load_config: Checking " + config.string());
  std::error_code ec;
  if (fs::exists(config, ec)) {
    try {
      Json doc = read_json_file(config);
      log_line("[DEBUG] load_config: Raw data keys: " + key_list(doc));
      take_reserved_keys(doc, state);
      StateFields f = state.fields();
      log_line("[DEBUG] load_config success. MicIn=" + json_text(f.mic_in_id) +
               ", VirtOut=" + json_text(f.virtual_out_id) + ", Dev=" + json_text(f.sound_device));
      if (!doc.contains("main")) {
        Json legacy = Json::object();
        legacy["main"] = std::move(doc);
        doc = std::move(legacy);
      }
      return pages_from(doc);
    } catch (const std::exception& e) {
      log_line(std::string("[DEBUG] load_config ERROR: ") + e.what());
      // The defaults are not tried here, and the file that failed to load stays on disk as it is.
      return fallback_pages();
    }
  }
  log_line("[DEBUG] load_config: File not found. Attempting to load defaults...");
  const fs::path defaults = paths_.BASE_DIR / "default_config.json";
  if (!fs::exists(defaults, ec)) return fallback_pages();
  try {
    fs::copy_file(defaults, config, fs::copy_options::overwrite_existing);
    fs::last_write_time(config, fs::last_write_time(defaults));
    (void)platform::keep_private(config);  // the shipped file's mode is for everyone
    Json doc = read_json_file(config);
    take_reserved_keys(doc, state);
    return pages_from(doc);
  } catch (const std::exception& e) {
    log_line(std::string("[DEBUG] Failed to load default_config.json: ") + e.what());
    return fallback_pages();
  }
}

std::string ConfigStore::save_config(const DeckState& state) {
  MutexLock lock(save_mu_);
  // In the same folder as the target, so the replacement stays within one directory.
  const fs::path tmp = paths_.CONFIG_FILE.string() + ".tmp";
  std::string error;
  // The file as it was before this change; a failed backup does not stop the save.
  (void)backups_.keep_for_edit();
  try {
    const std::string text = config_text(state.config_document());
    error = ops_.write_file_synced(tmp, text);
    // The old file is replaced only after the new text was written without error.
    if (error.empty()) error = ops_.replace_file(tmp, paths_.CONFIG_FILE);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) {
    log_line("[CONFIG] Saved successfully to " + paths_.CONFIG_FILE.string());
    return {};
  }
  log_line("[ERROR] save_config FAILED: " + error);
  std::error_code ec;
  if (fs::exists(tmp, ec)) fs::remove(tmp, ec);
  return error;
}

}  // namespace tavro
