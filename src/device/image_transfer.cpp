/*
 * Moves a face image from the store to the deck, one acknowledged line at a time. The worker
 * thread pops a request, handle_image_request finds the file and reports progress as events, and
 * transfer_image gets the rows from prepare_face_rows before it talks to the deck. Each step
 * clears the deck's acknowledgement, sends a line and then waits; clearing after the send could
 * wipe out a quick answer. The upload lock keeps two transfers from taking each other's
 * acknowledgements.
 */
#include "device/image_transfer.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/log.h"
#include "device/face_cache.h"
#include "device/face_image.h"
#include "device/image_converter.h"
#include "device/image_store.h"
#include "platform/thread_name.h"

namespace tavro {
namespace fs = std::filesystem;

FaceUpdater default_face_updater() {
  return [](Deck& deck, int slot, const RecordPtr& record) { deck.update_slot(slot, record); };
}

// Both outputs are overwritten whatever the result, so `rows` does not keep its earlier content
// after a failure.
bool prepare_face_rows(const fs::path& file, std::vector<std::string>* rows, std::string* error) {
  auto r = in_process_image_converter()->deck_rows(file);
  *error = r.error;
  *rows = std::move(r.value);
  return r.ok();
}

bool prepare_face_rows(Runtime& rt, const std::string& file_name, const fs::path& file,
                       std::vector<std::string>* rows, std::string* error) {
  // The shipped default images come with their rows: no conversion, no helper.
  if (auto shipped = read_default_face_rows(rt.paths, file_name)) {
    *rows = std::move(*shipped);
    return true;
  }
  // Taken before the conversion: if the file changes while it is being converted, the rows are
  // cached under the old stamp and not under that of the newer content.
  const std::optional<FileStamp> stamp = file_stamp(file);
  if (!stamp) {
    *error = "cannot read " + file.string();
    return false;
  }
  if (auto cached = read_face_cache(rt.paths, file_name, *stamp)) {
    *rows = std::move(*cached);
    return true;
  }
  auto r = image_converter(rt).deck_rows(file);
  if (!r.ok()) {
    *error = r.error;
    return false;
  }
  // Written before the rows are moved out to the caller. A failed write costs no more than another
  // conversion next time, so the call still succeeds.
  if (std::string err = write_face_cache(rt.paths, file_name, *stamp, r.value); !err.empty()) {
    log_line("DEBUG Warning: face rows of " + file_name + " not cached: " + err);
  }
  *rows = std::move(r.value);
  return true;
}

bool upload_image_to_arduino(Deck& deck, const std::string& file_name, const std::string& image_id,
                             const TransferTimings& timings) {
  // The empty function means that nothing can make this transfer give way.
  return transfer_image(deck, file_name, image_id, timings, {}) == TransferResult::kDone;
}

namespace {

// Waits for the deck's acknowledgement in short slices, so that the program's stop ends a
// transfer at once rather than after its time-outs (a deck gone with the stop never answers).
bool acknowledged(Deck& deck, std::chrono::milliseconds limit) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  // A steady clock, so that a change of the system time neither shortens nor stretches the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (deck.runtime().stopping.is_set()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The last slice is cut to the time left: with a limit of 120 ms the waits are at most about
    // 50, 50 and 20 ms.
    if (deck.ack().wait_for(std::min(left, kSlice))) return true;
  }
}

}  // namespace

TransferResult transfer_image(Deck& deck, const std::string& file_name, const std::string& image_id,
                              const TransferTimings& timings,
                              const std::function<bool()>& give_way) {
  Runtime& rt = deck.runtime();
  constexpr TransferResult kFailed = TransferResult::kFailed;
  const fs::path path = image_folder_for(rt.paths, file_name) / fs::path(file_name);
  std::error_code ec;
  // The name is tested first, so a name with a separator in it is refused before the file system
  // is asked about the path.
  if (!is_plain_file_name(file_name) || !fs::is_regular_file(path, ec)) {
    log_line("DEBUG Error: File not found " + path.string());
    return kFailed;
  }
  log_line("DEBUG: Starting upload of " + image_id + " to Arduino...");
  // Held until the function returns, through the conversion as well as the sending, so a second
  // transfer waits here for its turn.
  std::lock_guard<std::mutex> lock(deck.upload_lock());

  // Every row is ready before the first line goes out.
  std::vector<std::string> rows;
  std::string error;
  if (!prepare_face_rows(rt, file_name, path, &rows, &error)) {
    log_line("Upload process error: " + error);
    return kFailed;
  }

  bool begun = false;
  // With the default timings a silent deck is given up after about 36.3 seconds: three attempts,
  // each with a pause of 0.1 and a wait of 12 seconds.
  for (int attempt = 1; attempt <= timings.begin_attempts && !begun && !rt.stopping.is_set();
       ++attempt) {
    deck.ack().clear();
    std::this_thread::sleep_for(timings.begin_pause);
    deck.send("IMG_BEGIN:" + image_id);
    log_line("DEBUG: Sent IMG_BEGIN (Attempt " + std::to_string(attempt) + "/" +
             std::to_string(timings.begin_attempts) + ")");
    begun = acknowledged(deck, timings.begin_wait);
    if (!begun) {
      log_line("DEBUG: Timeout IMG_BEGIN for " + image_id + " (Attempt " + std::to_string(attempt) +
               ")");
    }
  }
  // Tested before `begun`, since a stop also ends the wait without an answer and would otherwise
  // be logged as a deck that failed to respond.
  if (rt.stopping.is_set()) {
    log_line("DEBUG: Transfer of " + image_id + " ended by the program's stop");
    return kFailed;
  }
  if (!begun) {
    log_line("DEBUG: Final failure for IMG_BEGIN " + image_id);
    return kFailed;
  }

  // Indexes `rows` without a check, so prepare_face_rows must have delivered at least
  // FACE_IMAGE_SIZE rows. A transfer that gave way starts again at row 0 when its request is
  // served next.
  for (int y = 0; y < FACE_IMAGE_SIZE; ++y) {
    // Only between rows, with no acknowledgement outstanding that could answer a later wait.
    if (y > 0 && give_way && give_way()) {
      log_line("DEBUG: Transfer of " + image_id + " gives way after row " + std::to_string(y));
      return TransferResult::kGaveWay;
    }
    deck.ack().clear();
    deck.send("IMG_DAT:" + rows[y]);
    // Integer division rounds down: with 85 rows, the first gives 1, row 42 gives 4300 / 85 = 50
    // and the last gives 100. The event goes out before the row is acknowledged.
    rt.events.emit("sync_progress", Json{{"percent", (y + 1) * 100 / FACE_IMAGE_SIZE}});
    if (!acknowledged(deck, timings.row_wait)) {
      log_line("DEBUG: Timeout IMG_DAT row " + std::to_string(y));
      return kFailed;
    }
  }

  deck.ack().clear();
  deck.send("IMG_END");
  if (!acknowledged(deck, timings.end_wait)) {
    log_line("DEBUG: Timeout IMG_END for " + image_id);
    return kFailed;
  }
  return TransferResult::kDone;
}

void handle_image_request(Deck& deck, int slot, const std::string& image_id,
                          const FaceUpdater& update_face, const TransferTimings& timings,
                          bool urgent) {
  Runtime& rt = deck.runtime();
  bool started = false;
  try {
    const std::string file_name = find_image_file(rt.paths, image_id);
    // No sync_start has been sent yet, so returning here leaves no sync_end owed.
    if (file_name.empty()) {
      log_line("DEBUG Error: Worker could not find file for " + image_id);
      return;
    }
    // The request in hand has already left the queue, hence the 1 added to its size.
    rt.events.emit("sync_start",
                   Json{{"queue_size", deck.image_requests().size() + 1}, {"img_id", image_id}});
    started = true;
    std::function<bool()> give_way;
    // An urgent request leaves the function empty and so runs to its end even if another upload is
    // queued meanwhile.
    if (!urgent) give_way = [&deck] { return deck.image_requests().has_urgent(); };
    const TransferResult result = transfer_image(deck, file_name, image_id, timings, give_way);
    if (result == TransferResult::kGaveWay) deck.image_requests().push_front({slot, image_id});
    if (result == TransferResult::kDone) {
      log_line("DEBUG: Internal worker successfully pushed " + image_id);
      // Read after the transfer, which can take many seconds: the face sent is the one the slot
      // has now, and a slot without a record in the current grid gets none.
      const GridPtr grid = rt.get_current_grid();
      if (RecordPtr record = rt.state.slot(grid, std::to_string(slot))) {
        if (update_face) update_face(deck, slot, record);
      }
    }
    rt.events.emit("sync_end", Json::object());
  } catch (const std::exception& e) {
    log_line(std::string("Image worker error: ") + e.what());
    // The UI shows a transfer in progress until it hears the end of it.
    if (started) rt.events.emit("sync_end", Json::object());
  }
}

ImageUploadWorker::ImageUploadWorker(Deck& deck, FaceUpdater update_face, TransferTimings timings)
    : deck_(deck),
      update_face_(std::move(update_face)),
      timings_(timings),
      thread_([this](std::stop_token stop) { image_upload_worker(stop); }) {}

// The stop token is read between requests, so the join waits for a transfer in progress; the
// runtime's `stopping` flag is what cuts such a transfer short.
ImageUploadWorker::~ImageUploadWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ImageUploadWorker::image_upload_worker(std::stop_token stop) {
  platform::set_thread_name("image-upload");
  while (!stop.stop_requested()) {
    bool urgent = false;
    // The limited wait lets an idle worker notice a stop within about 200 ms.
    auto request = deck_.image_requests().pop_for(std::chrono::milliseconds(200), &urgent);
    if (!request) continue;
    handle_image_request(deck_, request->first, request->second, update_face_, timings_, urgent);
  }
}

}  // namespace tavro
