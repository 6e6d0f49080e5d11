/*
 * Turns button records into device lines and puts them on the send queue; nothing here writes to
 * the port. Single updates, full redraws and selective refreshes all build their lines with
 * face_line and pass them through send.
 */
#include "device/deck.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "device/face_rules.h"
#include "device/faces.h"

namespace tavro {

void Deck::send(std::string line, int priority) {
  if (line.find_first_of("\r\n") != std::string::npos) {
    // The dump escapes the line end and non-ASCII characters and replaces invalid UTF-8 instead of
    // throwing, so the log entry stays on one line.
    log_line("[ERROR] send_to_arduino refused a line holding a line end: " +
             Json(line).dump(-1, ' ', true, Json::error_handler_t::replace));
    return;
  }
  queue_.push(std::move(line), priority);
}

void Deck::update_slot(int slot, const Json& record) {
  // Built before the lock is taken, so face_mu_ covers only the queueing.
  std::string line = face_line(rt_, slot, record);
  MutexLock lock(face_mu_);
  send(std::move(line), 1);
}

void Deck::update_slot(int slot, const RecordPtr& record) {
  update_slot(slot, rt_.state.record_json(record));
}

void Deck::update_slot(std::string_view slot_key, const RecordPtr& record) {
  update_slot(slot_number(slot_key), record);
}

void Deck::redraw() {
  image_requests_.clear();
  // Same priority as the face lines below, so the queue's sequence numbers keep the clear ahead of
  // them; faces with a lower number would overtake it.
  send("CLR", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The grid is held for the whole redraw: if the current page changes meanwhile, the remaining
  // slots still come from this one.
  const GridPtr page = rt_.get_current_grid();
  // This copy serves the log only; the faces are drawn from records read again in the loop.
  const Json grid = rt_.state.grid_json(page);
  log_line("DEBUG GRID AT REDRAW: " + grid.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    {
      // The record is read again as its line is queued: an edit that landed while the redraw
      // ran has queued its own line already, and the face it replaced must not follow it.
      // A missing slot key draws as an empty record does: the blank face.
      MutexLock lock(face_mu_);
      const RecordPtr record = rt_.state.slot(page, std::to_string(slot));
      const Json face = record ? rt_.state.record_json(record) : Json::object();
      send(face_line(rt_, slot, face), 1);
    }
    // Sleeps outside the lock, so other face updates can get in between slots. The pauses add up
    // to 100 + 15 x 5 = 175 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<int> Deck::refresh(const std::vector<std::string>& live_fields,
                               const std::vector<std::string>& also_types) {
  std::vector<int> drawn;
  const FaceRules& rules = face_rules();
  const GridPtr grid = rt_.get_current_grid();
  if (!grid) return drawn;
  for (int i = 0; i < SLOT_COUNT; ++i) {
    const RecordPtr record = rt_.state.slot(grid, std::to_string(i));
    // Unlike redraw, a missing slot is skipped rather than drawn blank.
    if (!record) continue;
    const std::string type = json_text(rt_.state.record_field(record, "type"));
    const std::vector<std::string> read = rules.fields_read_by(type);
    // One match is enough: the type is listed in also_types, or its face reads at least one of the
    // changed fields. With live_fields holding only "sys_muted", a button whose type does not read
    // that field is left alone unless its type is listed.
    const bool follows =
        std::find(also_types.begin(), also_types.end(), type) != also_types.end() ||
        std::any_of(read.begin(), read.end(), [&](const std::string& f) {
          return std::find(live_fields.begin(), live_fields.end(), f) != live_fields.end();
        });
    if (!follows) continue;
    update_slot(i, record);
    // Records that the update was requested; the line may still be waiting in the queue when the
    // caller gets the list.
    drawn.push_back(i);
  }
  return drawn;
}

std::vector<int> Deck::refresh(std::initializer_list<const char*> live_fields,
                               std::initializer_list<const char*> also_types) {
  return refresh(std::vector<std::string>(live_fields.begin(), live_fields.end()),
                 std::vector<std::string>(also_types.begin(), also_types.end()));
}

}  // namespace tavro
