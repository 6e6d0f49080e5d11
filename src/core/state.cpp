/*
 * Implements the shared deck state: an ordered map of pages and one block of fields, both under a
 * single mutex. Callers take a shared pointer to a grid or record out, then pass it back to a
 * method here to read or change what it holds, because those contents are guarded by the same
 * mutex as the map. The JSON readers return copies, so a caller can serialise or draw after the
 * lock is released.
 */
#include "core/state.h"
#include "core/persisted_settings.h"

#include <algorithm>

namespace tavro {

// Built on the first call; C++ makes concurrent first calls wait for the static, so reading it
// needs no lock.
const Grid& DEFAULT_GRID() {
  static const Grid grid = [] {
    Grid g;
    for (int i = 0; i < SLOT_COUNT; ++i) g.slots[std::to_string(i)] = make_record();
    return g;
  }();
  return grid;
}

GridPtr make_empty_grid() {
  auto grid = std::make_shared<Grid>();
  for (const auto& [key, record] : DEFAULT_GRID().slots) {
    // A new record per slot: sharing the template's pointers would let an edit on one page show up
    // on every other.
    grid->slots[key] = make_record(record->data);
  }
  return grid;
}

RecordPtr make_record(Json data) {
  auto record = std::make_shared<Record>();
  record->data = std::move(data);
  return record;
}

GridPtr grid_from_json(const Json& grid) {
  auto out = std::make_shared<Grid>();
  // Anything but an object gives a grid with no slots at all, not the fifteen empty ones of
  // make_empty_grid.
  if (!grid.is_object()) return out;
  for (const auto& [key, value] : grid.items()) out->slots[key] = make_record(value);
  return out;
}

DeckState::DeckState() { pages_["main"] = make_empty_grid(); }

StateFields DeckState::fields() const {
  MutexLock lock(mu_);
  return fields_;
}

GridPtr DeckState::get_current_grid() {
  MutexLock lock(mu_);
  auto it = pages_.find(fields_.current_page);
  // A page stored with a null grid counts as missing here. Lookup and insertion share one lock, so
  // two threads asking at once get the same new grid.
  if (it != pages_.end() && it->second) return it->second;
  GridPtr grid = make_empty_grid();
  pages_[fields_.current_page] = grid;
  return grid;
}

GridPtr DeckState::page(const std::string& id) const {
  MutexLock lock(mu_);
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second;
}

bool DeckState::has_page(const std::string& id) const {
  MutexLock lock(mu_);
  return pages_.find(id) != pages_.end();
}

void DeckState::set_page(const std::string& id, GridPtr grid) {
  MutexLock lock(mu_);
  // An existing id keeps its place in the order; a new one goes to the end.
  pages_[id] = std::move(grid);
}

bool DeckState::erase_page(const std::string& id) {
  MutexLock lock(mu_);
  return pages_.erase(id) > 0;
}

void DeckState::replace_pages(PageMap pages) {
  // The current page field is left alone: if the new map lacks that id, the next get_current_grid
  // adds an empty grid for it.
  MutexLock lock(mu_);
  pages_ = std::move(pages);
}

bool DeckState::move_page(const std::string& id, size_t index) {
  MutexLock lock(mu_);
  auto it = pages_.find(id);
  if (it == pages_.end()) return false;
  // Copied out first, since the erase destroys the element that the iterator points to.
  std::pair<const std::string, GridPtr> entry = *it;
  pages_.erase(it);
  PageMap reordered;
  size_t i = 0;
  for (auto& e : pages_) {
    // The index counts the pages left after the removal. With main, a, b, moving main to 1 leaves
    // a, b and puts it before b: a, main, b. Index 2 or more never matches, so the entry is
    // appended after the loop.
    if (i++ == index) reordered.insert(entry);
    reordered.insert(std::move(e));
  }
  if (reordered.find(id) == reordered.end()) reordered.insert(std::move(entry));
  pages_ = std::move(reordered);
  return true;
}

std::vector<std::string> DeckState::page_ids() const {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(pages_.size());
  for (const auto& entry : pages_) ids.push_back(entry.first);
  return ids;
}

RecordPtr DeckState::slot(const GridPtr& grid, const std::string& key) const {
  if (!grid) return nullptr;
  MutexLock lock(mu_);
  auto it = grid->slots.find(key);
  return it == grid->slots.end() ? nullptr : it->second;
}

void DeckState::set_slot(const GridPtr& grid, const std::string& key, RecordPtr record) {
  if (!grid) return;
  MutexLock lock(mu_);
  // A null record is stored as an empty one, so a slot set here always holds a record.
  grid->slots[key] = record ? std::move(record) : make_record();
}

std::vector<std::string> DeckState::slot_keys(const GridPtr& grid) const {
  std::vector<std::string> keys;
  if (!grid) return keys;
  MutexLock lock(mu_);
  for (const auto& entry : grid->slots) keys.push_back(entry.first);
  return keys;
}

Json DeckState::record_json(const RecordPtr& record) const {
  if (!record) return Json::object();
  MutexLock lock(mu_);
  return record->data;
}

Json DeckState::record_field(const RecordPtr& record, std::string_view field) const {
  if (!record) return nullptr;
  MutexLock lock(mu_);
  // A record may hold a non-object value read from a file; it has no fields, so the answer is
  // null, as for an absent field.
  if (!record->data.is_object()) return nullptr;
  auto it = record->data.find(std::string(field));
  return it == record->data.end() ? Json() : *it;
}

void DeckState::set_record_field(const RecordPtr& record, std::string_view field, Json value) {
  // update_record does the null check and the locking, and turns a non-object record into an empty
  // object before the field is written.
  update_record(record, [&](Json& data) { data[std::string(field)] = std::move(value); });
}

namespace {
// Takes no lock itself: both callers already hold the state's mutex while it walks the grid.
Json grid_to_json(const Grid& grid) {
  Json out = Json::object();
  for (const auto& [key, record] : grid.slots) out[key] = record ? record->data : Json::object();
  return out;
}
}  // namespace

Json DeckState::grid_json(const GridPtr& grid) const {
  if (!grid) return Json::object();
  MutexLock lock(mu_);
  return grid_to_json(*grid);
}

Json DeckState::config_document() const {
  MutexLock lock(mu_);
  Json doc = Json::object();
  for (const auto& [id, grid] : pages_) doc[id] = grid ? grid_to_json(*grid) : Json::object();
  for (const PersistedSetting& setting : persisted_settings()) {
    // Each setting holds a pointer to a StateFields member, and the visit handles the different
    // member types with one conversion to JSON.
    std::visit([&](auto field) { doc[setting.key] = Json(fields_.*field); }, setting.field);
  }
  return doc;
}

}  // namespace tavro
