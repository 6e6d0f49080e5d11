/*
 * Ties the link, the image worker, the virtual deck and the routes to one life cycle. A virtual
 * deck that fails to start is logged and the rest starts without it.
 */
#include "device/deck_subsystem.h"

#include <exception>

#include "core/log.h"
#include "device/device_routes.h"
#include "device/face_cache.h"
#include "device/image_routes.h"
#include "device/image_transfer.h"

namespace tavro {

DeckSubsystem::DeckSubsystem(Deck& deck, TouchHandler on_touch, DeviceLink::Options link)
    : deck_(deck) {
  DeviceLink::Callbacks callbacks;
  // Each connection starts from a clean face of the current page.
  callbacks.on_connected = [&deck] { deck.redraw(); };
  callbacks.on_touch = [on_touch = std::move(on_touch)](RecordPtr record, std::string slot_key) {
    if (on_touch) on_touch(record, slot_key);
  };
  link_ = std::make_unique<DeviceLink>(deck, std::move(callbacks), link);
}

DeckSubsystem::~DeckSubsystem() { stop(); }

void DeckSubsystem::install(Runtime& rt, RouteTable& routes) {
  remove_face_cache_leftovers(rt.paths);
  register_image_routes(routes, deck_);
  register_device_routes(routes, deck_, virtual_deck_);
}

// The virtual deck starts first so that discovery can find its port, and the hardware loop last,
// when the writer and the image worker are there to serve what it reads.
void DeckSubsystem::start() {
  if (use_virtual_deck_) start_virtual_deck();
  link_->start_serial_worker();
  if (!image_worker_) image_worker_ = std::make_unique<ImageUploadWorker>(deck_);
  link_->start_hardware_loop();
}

void DeckSubsystem::stop_intake() { link_->stop(); }

// The destructor runs this again after an explicit stop, so each step must bear a second call. The
// link ends first, since its loop queues the image requests.
void DeckSubsystem::stop() {
  link_->stop();
  image_worker_.reset();
  virtual_deck_.stop();
}

void DeckSubsystem::start_virtual_deck() {
  Runtime& rt = deck_.runtime();
  VirtualDeck::StartOptions options;
  options.simulator = VirtualDeck::default_simulator_path();
  options.flash_dir = rt.paths.DATA_DIR / "virtual_deck";
  options.registry_dir = rt.services.deck_registry_dir();
  if (std::string err = virtual_deck_.start(options); !err.empty()) {
    log_line("[ERROR] Virtual deck could not start: " + err);
    return;
  }
  log_line("[INIT] Virtual deck running on " + virtual_deck_.port());
}

}  // namespace tavro
