// The subsystems of this build (http/subsystem.h), in start order: the one list is in
// app/subsystems.cpp. The base ones come first (the deck, whose link also takes the touches,
// the pages, the actions and the server's own routes), then the features.
#pragma once

#include <memory>
#include <vector>

#include "device/deck.h"
#include "device/device_link.h"
#include "http/subsystem.h"

namespace tavro {

// The deck subsystem is the first of the list.
std::vector<std::unique_ptr<Subsystem>> base_subsystems(Deck& deck, DeviceLink::Options link = {});
std::vector<std::unique_ptr<Subsystem>> feature_subsystems(Deck& deck);

}  // namespace tavro
