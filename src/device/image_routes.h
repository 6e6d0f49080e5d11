// The routes of the face image store: POST /api/upload_image, GET /static/uploads/<filename>
// and GET /api/assets/all.
//
// Thread contract: the handlers run on request threads, any number at a time. They take
// single accesses to the deck state, write only fresh file names, and queue transfer
// requests and face lines; they never wait for the deck.
#pragma once

#include "core/runtime.h"
#include "device/image_transfer.h"
#include "http/route_table.h"

namespace tavro {

void register_image_routes(RouteTable& routes, Deck& deck,
                           FaceUpdater update_face = default_face_updater());

// True for the slot keys "0" to "14" exactly.
bool is_slot_key(std::string_view key);

}  // namespace tavro
