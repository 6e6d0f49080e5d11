// POST /api/create_startup: makes the program start hidden (tray only) at each log-in.
//
// Thread contract: the handler runs on a request thread and touches only the entry's
// folder; two requests at once write the same bytes.
#pragma once

#include <filesystem>
#include <functional>

#include "http/route_table.h"

namespace tavro {

// `executable` gives the path the entry starts (the running executable by default).
void register_startup_entry_route(RouteTable& routes,
                                  std::function<std::filesystem::path()> executable = nullptr);

}  // namespace tavro
