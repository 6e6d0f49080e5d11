// The monitors' routes: the smart profiles (the running applications, the process -> page
// mapping and the feature switch) and the live values the UI's cells show.
//
// Thread contract: handlers run on request threads; each state access is one atomic access,
// and the configuration is saved after the change, outside the state's lock.
#pragma once

#include <memory>

#include "core/runtime.h"
#include "http/route_table.h"
#include "platform/app_windows.h"

namespace tavro {

void register_monitor_routes(RouteTable& routes, Runtime& rt,
                             std::shared_ptr<platform::AppWindows> windows);

}  // namespace tavro
