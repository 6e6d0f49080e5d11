// The routes through which the UI reads the current page and edits pages and records:
// /api/grid, /api/update, /api/pages/{create,all,switch,delete}, /api/clear, /api/wipe,
// /api/refresh.
//
// Thread contract: handlers run on the request's own thread and reach the state one access
// at a time; none takes page_transition_lock. Routes that redraw hold their request for
// about 0.2 s.
#pragma once

#include "core/runtime.h"
#include "device/deck.h"

namespace tavro {

class RouteTable;

void register_page_routes(RouteTable& routes, Deck& deck);

// The page id of a page created from the UI: "pg_", the name in lower case with spaces
// replaced by "_", "_" and 4 random hex digits.
std::string standalone_page_id(const std::string& name);

// The fields of a record that reach the deck line as they are (colour, image name): throws
// std::invalid_argument, in words, for a value the editor would refuse. Records stored from
// elsewhere (an imported archive) pass the same check.
void check_record(const Json& record);

}  // namespace tavro
