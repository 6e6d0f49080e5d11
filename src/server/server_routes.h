// The control server's own routes: the UI page, the version, the liveness ping and the web
// front end's static files.
#pragma once

#include "core/runtime.h"
#include "http/route_table.h"
#include "http/subsystem.h"

namespace tavro {

// GET "/", "/api/version", "/api/ping" and "/static/<path>".
void register_server_routes(RouteTable& routes, Runtime& rt);

// Those routes as a subsystem.
class ServerRoutesSubsystem : public Subsystem {
 public:
  const char* name() const override { return "server"; }
  void install(Runtime& rt, RouteTable& routes) override { register_server_routes(routes, rt); }
};

}  // namespace tavro
