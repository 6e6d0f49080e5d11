// The device link's entries in the route table: the `serial_tx` UI event, and the virtual
// deck's screen and touch routes (GET /api/virtual_deck/screen.png, POST
// /api/virtual_deck/touch with {"x", "y"} or {"slot"}).
#pragma once

#include "core/runtime.h"
#include "device/virtual_deck.h"
#include "http/route_table.h"

namespace tavro {

// `deck` must outlive the table; it may be stopped (the routes then answer with an error).
void register_device_routes(RouteTable& routes, Runtime& rt, VirtualDeck& deck);

}  // namespace tavro
