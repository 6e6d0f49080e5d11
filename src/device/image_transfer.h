// Copying face images to the deck: the conversion to the deck's rows and the transfer
// ("IMG_BEGIN", 85 "IMG_DAT" rows, "IMG_END", each acknowledged), and the worker thread
// that serves the deck's image requests one at a time.
//
// Thread contract: upload_image_to_arduino may be called from any thread; the deck's
// upload_lock serialises transfers. ImageUploadWorker owns one thread ("image-upload") that runs
// from construction until destruction; its destructor stops and joins it.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"

namespace tavro {

// Sends one slot's face line to the deck (Deck::update_slot).
using FaceUpdater = std::function<void(Deck& deck, int slot, const RecordPtr& record)>;
FaceUpdater default_face_updater();

// The timings of one transfer. Tests shorten them; the program uses the defaults.
struct TransferTimings {
  std::chrono::milliseconds begin_pause{100};
  std::chrono::milliseconds begin_wait{12000};
  int begin_attempts = 3;
  std::chrono::milliseconds row_wait{1500};
  std::chrono::milliseconds end_wait{3000};
};

// Reads and converts an image file to the deck's 85 rows in this process. On failure
// returns false and sets `error`.
bool prepare_face_rows(const std::filesystem::path& file, std::vector<std::string>* rows,
                       std::string* error);
// The deck's rows of the face image `file_name` (found at `file`): the shipped rows of a
// default image, else from the face cache when it holds them for the file as it is, else
// converted by the runtime's converter and cached.
bool prepare_face_rows(Runtime& rt, const std::string& file_name, const std::filesystem::path& file,
                       std::vector<std::string>* rows, std::string* error);

// Converts the file and transfers it; true when the deck acknowledged the whole transfer.
bool upload_image_to_arduino(Deck& deck, const std::string& file_name, const std::string& image_id,
                             const TransferTimings& timings = {});

enum class TransferResult { kDone, kFailed, kGaveWay };
// upload_image_to_arduino that, after each acknowledged row, asks `give_way` and stops when
// it says so: no "IMG_END", and the deck drops the partial file at the next "IMG_BEGIN".
TransferResult transfer_image(Deck& deck, const std::string& file_name, const std::string& image_id,
                              const TransferTimings& timings,
                              const std::function<bool()>& give_way);

// One request of the worker: find the file, transfer it with sync_start/sync_end around it,
// and on success send the slot's face again. A request that is not `urgent` gives way to an
// upload queued meanwhile and is put back at the head of the ordinary requests.
void handle_image_request(Deck& deck, int slot, const std::string& image_id,
                          const FaceUpdater& update_face, const TransferTimings& timings = {},
                          bool urgent = true);

class ImageUploadWorker {
 public:
  explicit ImageUploadWorker(Deck& deck, FaceUpdater update_face = default_face_updater(),
                             TransferTimings timings = {});
  ~ImageUploadWorker();
  ImageUploadWorker(const ImageUploadWorker&) = delete;
  ImageUploadWorker& operator=(const ImageUploadWorker&) = delete;

 private:
  void image_upload_worker(std::stop_token stop);

  Deck& deck_;
  FaceUpdater update_face_;
  TransferTimings timings_;
  std::jthread thread_;  // last: starts after the members it uses
};

}  // namespace tavro
