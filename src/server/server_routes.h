// The control server's own routes: the UI page, the version, the liveness ping and the web
// front end's static files.
#pragma once

#include "core/runtime.h"
#include "http/route_table.h"

namespace tavro {

// GET "/", "/api/version", "/api/ping" and "/static/<path>".
void register_server_routes(RouteTable& routes, Runtime& rt);

}  // namespace tavro
