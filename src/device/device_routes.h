// The device link's entries in the route table: the `serial_tx` UI event, and the virtual
// deck's screen and touch routes (GET /api/virtual_deck/screen.png, POST
// /api/virtual_deck/touch with {"x", "y"} or {"slot"}).
#pragma once

#include "core/runtime.h"
#include "device/deck.h"
#include "device/virtual_deck.h"
#include "http/route_table.h"

namespace tavro {

// The "serial_tx" event queues its line on `out`; the virtual deck's routes reach `deck`.
// Both must outlive the table; the virtual deck may be stopped (its routes then answer with
// an error).
void register_device_routes(RouteTable& routes, Deck& out, VirtualDeck& deck);

}  // namespace tavro
