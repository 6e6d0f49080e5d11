// The deck state: pages of button records, the current page, and every value that the
// monitors, the device link and the settings keep while the program runs.
//
// Thread contract: one DeckState is shared by every thread. All access goes through its
// methods; each method is one atomic access (a field, a page or slot entry, a record field,
// a history push or pop) or takes a copy. The lock is never held across device output,
// sleeps, file writes or emits: callers do those with the values they took out.
//
// Grids and records are shared objects (shared_ptr). One that an operation holds stays
// valid when the entry that held it is replaced or removed; later changes to it no longer
// reach `pages`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/mutex.h"

namespace tavro {

// A button record: a JSON object, stored as the UI sends it (unknown fields are kept).
struct Record {
  Json data = Json::object();
};
using RecordPtr = std::shared_ptr<Record>;

// A page's grid: slot key -> record, in insertion order. Keys outside "0".."14" are kept.
struct Grid {
  nlohmann::ordered_map<std::string, RecordPtr> slots;
};
using GridPtr = std::shared_ptr<Grid>;

// Page id -> grid, in the order the pages were read or created.
using PageMap = nlohmann::ordered_map<std::string, GridPtr>;

constexpr int SLOT_COUNT = 15;

// The empty-grid template. Read only; never stored in `pages`.
const Grid& DEFAULT_GRID();

// A new empty grid: the 15 slot keys, each with an empty record of its own.
GridPtr make_empty_grid();

// Everything in the state but `pages`. Persisted settings keep the JSON value the file
// held (a device may be "default", an index or decimal text), so they round-trip.
struct StateFields {
  std::string current_page = "main";
  std::vector<std::string> page_stack;
  bool connected = false;
  std::string port;
  // The connected deck's firmware version: 0 while no deck is connected or it has not said
  // yet; 1 for a deck that gives no version (its firmware predates versions).
  int firmware_version = 0;
  std::string current_song = "Spotify";
  std::string current_artist = "Not Playing";
  int cpu = 0;
  int ram = 0;
  std::string temp = "?";
  bool discord_mute = false;
  bool discord_deafen = false;
  bool discord_authorized = false;
  bool sys_muted = false;
  // Persisted settings.
  Json auto_profiles = Json::object();
  Json sound_device = "default";
  Json secondary_sound_device = "none";
  Json mic_in_id = -1;
  Json virtual_out_id = -1;
  bool mic_passthrough = false;
  Json master_volume = 100;
  bool auto_switch_enabled = true;
  // How long a finger must stay on a button with a hold action, and how long a button with a
  // double-tap action waits for the second tap, in milliseconds.
  Json hold_ms = 500;
  Json double_tap_ms = 300;
  // The deck's screen brightness in percent, sent at every connect, and the seconds without a
  // touch before the deck dims and then goes dark by itself (0: never).
  Json brightness = 100;
  Json idle_seconds = 600;
  // The names the user gave pages, by page id, as typed (ids are lower case); a page without
  // one is named from its id.
  Json page_names = Json::object();
  // Not persisted.
  double last_manual_switch = 0;
  std::optional<std::string> media_source;  // absent (and null) read as empty text
  bool discord_auth_pending = false;
};

class DeckState {
 public:
  DeckState();
  DeckState(const DeckState&) = delete;
  DeckState& operator=(const DeckState&) = delete;

  // --- fields -------------------------------------------------------------------------
  template <class T>
  T get(T StateFields::*field) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fields_.*field;
  }
  template <class T, class U>
  void set(T StateFields::*field, U&& value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    fields_.*field = std::forward<U>(value);
  }
  // One compound access on the fields (for example a history push), under the lock.
  // `fn` must be short and must not call back into this object.
  template <class Fn>
  auto update(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn(fields_);
  }
  StateFields fields() const EXCLUDES(mu_);

  // --- pages --------------------------------------------------------------------------
  // The grid of `current_page`; stores a new empty grid first when the page is missing.
  GridPtr get_current_grid() EXCLUDES(mu_);
  GridPtr page(const std::string& id) const EXCLUDES(mu_);  // nullptr when absent
  bool has_page(const std::string& id) const EXCLUDES(mu_);
  void set_page(const std::string& id, GridPtr grid) EXCLUDES(mu_);  // add or replace
  bool erase_page(const std::string& id) EXCLUDES(mu_);
  void replace_pages(PageMap pages) EXCLUDES(mu_);
  std::vector<std::string> page_ids() const EXCLUDES(mu_);
  // Puts page `id` at `index` of the pages' order (the last place when past the end); false
  // when there is no such page.
  bool move_page(const std::string& id, size_t index) EXCLUDES(mu_);

  // --- grids and records ------------------------------------------------------------
  RecordPtr slot(const GridPtr& grid, const std::string& key) const EXCLUDES(mu_);
  void set_slot(const GridPtr& grid, const std::string& key, RecordPtr record) EXCLUDES(mu_);
  std::vector<std::string> slot_keys(const GridPtr& grid) const EXCLUDES(mu_);
  Json record_json(const RecordPtr& record) const EXCLUDES(mu_);  // a copy; {} for nullptr
  // A field of a record; null when absent (or when the record is nullptr).
  Json record_field(const RecordPtr& record, std::string_view field) const EXCLUDES(mu_);
  void set_record_field(const RecordPtr& record, std::string_view field, Json value) EXCLUDES(mu_);
  // Several fields of one record changed in one access, so no reader sees half of them.
  // `fn` gets the record's object; it must be short and must not call back into this object.
  template <class Fn>
  void update_record(const RecordPtr& record, Fn&& fn) EXCLUDES(mu_) {
    if (!record) return;
    MutexLock lock(mu_);
    if (!record->data.is_object()) record->data = Json::object();
    fn(record->data);
  }
  Json grid_json(const GridPtr& grid) const EXCLUDES(mu_);  // a copy of the grid

  // The whole configuration document (pages, then the reserved keys), read as one
  // consistent copy.
  Json config_document() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  PageMap pages_ GUARDED_BY(mu_);
  StateFields fields_ GUARDED_BY(mu_);
};

// Parses a grid from its JSON form (an object of slot key -> record). Non-object values
// become records holding that value, so nothing read from a file is lost.
GridPtr grid_from_json(const Json& grid);
RecordPtr make_record(Json data = Json::object());

}  // namespace tavro
