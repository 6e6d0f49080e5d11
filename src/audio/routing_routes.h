// The audio page's routing and settings routes: POST /api/audio/save_routing,
// GET /api/audio/status and POST /api/save_audio_settings. They read and write the routing
// fields of the deck state, save the configuration, and start or stop `audio_manager`
// (looked up at request time: the mixer subsystem creates it after these are registered).
//
// Thread contract: registration on the main thread at load time; handlers run on their
// request's thread, several at once, each state field written as one access.
#pragma once

#include "core/runtime.h"
#include "http/route_table.h"

namespace tavro {

void register_routing_routes(RouteTable& routes, Runtime& rt);

}  // namespace tavro
