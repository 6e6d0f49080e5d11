// The deck as one object: the output side of the link. Every line to the deck is queued
// here (send), faces are drawn from here (update_slot, redraw, refresh), and the plumbing
// of the image transfer lives here: the acknowledgement signal, the image requests and the
// transfer lock. A flash job marks the deck as flashing and the device link stands down.
//
// The serial writer (device/device_link.h) is the one consumer of the queue; the image
// worker (device/image_transfer.h) the one consumer of the image requests.
//
// Thread contract: every method may be called from any thread. send never blocks. The
// face methods read the deck state one access at a time and only queue lines; redraw
// sleeps (about 0.2 s) without holding any lock. Two overlapping redraws may interleave
// their lines.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/runtime.h"
#include "core/serial_queue.h"
#include "core/state.h"
#include "core/sync.h"

namespace tavro {

// A face image the deck asked for: (slot, image id).
using ImageRequest = std::pair<int, std::string>;

class Deck {
 public:
  // `rt` must outlive the deck.
  explicit Deck(Runtime& rt) : rt_(rt) {}
  Deck(const Deck&) = delete;
  Deck& operator=(const Deck&) = delete;

  Runtime& runtime() { return rt_; }

  // Queues one device line (without its line end); lower priorities go first. A line
  // holding a line end would reach the deck as two commands: it is refused with a log line.
  void send(std::string line, int priority = 1);

  // Queues the face line of one slot, with the deck state's live values.
  void update_slot(int slot, const Json& record);
  void update_slot(int slot, const RecordPtr& record);
  // `slot_key` must be a whole number in decimal ("7", " 7", "+7"); anything else throws
  // std::invalid_argument before anything is queued.
  void update_slot(std::string_view slot_key, const RecordPtr& record);

  // Discards waiting image requests, queues "CLR", then one line per slot 0..14 of the
  // current page (a blank face for a missing slot key). Takes about 0.18 s (its pauses).
  void redraw();

  // Redraws the faces of the current page whose face rules read one of `live_fields`
  // (deck state field names: "sys_muted", "current_song", ...), and those of the types in
  // `also_types`. Returns their slots, in slot order.
  std::vector<int> refresh(const std::vector<std::string>& live_fields,
                           const std::vector<std::string>& also_types = {});
  std::vector<int> refresh(std::initializer_list<const char*> live_fields,
                           std::initializer_list<const char*> also_types = {});

  // What the serial writer pops (tests look into it too).
  SerialQueue& queue() { return queue_; }
  // Set on each "ACK_IMG_..." line; waited on by the image transfer.
  Event& ack() { return ack_; }
  // The deck's "REQ_IMG:" requests, and the lock that lets one transfer run at a time.
  BlockingQueue<ImageRequest>& image_requests() { return image_requests_; }
  std::mutex& upload_lock() { return upload_lock_; }

  // True while a flash job holds the serial port: the device link stands down.
  bool is_flashing() const { return flashing_.load(); }
  // Marks the deck as taken by a flash job; false when another job already holds it.
  bool begin_flashing() { return !flashing_.exchange(true); }
  void end_flashing() { flashing_.store(false); }

 private:
  Runtime& rt_;
  SerialQueue queue_;
  // Held while one face line is queued; a redraw also holds it while it reads the slot's
  // record, so a face read before an edit is never queued after the edit's. Never held
  // across a sleep.
  Mutex face_mu_;
  Event ack_;
  BlockingQueue<ImageRequest> image_requests_;
  std::mutex upload_lock_;
  std::atomic<bool> flashing_{false};
};

}  // namespace tavro
