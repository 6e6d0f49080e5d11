// The smart-profile routes: the running applications, the process -> page mapping and the
// feature switch.
//
// Thread contract: handlers run on request threads; each state access is one atomic access,
// and the configuration is saved after the change, outside the state's lock.
#pragma once

#include <memory>

#include "core/runtime.h"
#include "platform/app_windows.h"
#include "server/route_table.h"

namespace tavro {

void register_profile_routes(RouteTable& routes, Runtime& rt,
                             std::shared_ptr<platform::AppWindows> windows);

}  // namespace tavro
