// The deck as a subsystem: the device link (the serial writer, discovery, the deck's lines
// and touches), the image worker, the virtual deck, and the device and image routes.
//
// Thread contract: as Subsystem (http/subsystem.h). The threads it owns are the link's
// ("serial_worker", "hardware_loop", "touch_action") and the image worker's
// ("image-upload"), all started by start. stop_intake stops the link, which joins every
// touch thread; stop ends the image worker and the virtual deck.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/state.h"
#include "device/deck.h"
#include "device/device_link.h"
#include "device/virtual_deck.h"
#include "http/subsystem.h"

namespace tavro {

class ImageUploadWorker;

class DeckSubsystem : public Subsystem {
 public:
  // Runs a touched slot's record (the action dispatcher), on a touch thread of the link.
  using TouchHandler = std::function<void(const RecordPtr& record, const std::string& slot_key)>;

  // `deck` must outlive the subsystem.
  DeckSubsystem(Deck& deck, TouchHandler on_touch, DeviceLink::Options link = {});
  ~DeckSubsystem() override;
  const char* name() const override { return "deck"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop_intake() override;
  void stop() override;

  // Start also starts the virtual deck (the deck simulator), which the link then finds.
  void use_virtual_deck(bool on) { use_virtual_deck_ = on; }

  DeviceLink& link() { return *link_; }
  VirtualDeck& virtual_deck() { return virtual_deck_; }

 private:
  void start_virtual_deck();

  Deck& deck_;
  bool use_virtual_deck_ = false;
  VirtualDeck virtual_deck_;
  std::unique_ptr<DeviceLink> link_;  // ends before the virtual deck
  std::unique_ptr<ImageUploadWorker> image_worker_;
};

}  // namespace tavro
