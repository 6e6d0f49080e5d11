// The control server's own routes: the UI page, the version, the liveness ping and the web
// front end's static files.
#pragma once

#include <string>
#include <vector>

#include "core/runtime.h"
#include "http/route_table.h"
#include "http/subsystem.h"

namespace tavro {

// GET "/", "/api/version", "/api/ping" and "/static/<path>".
void register_server_routes(RouteTable& routes, Runtime& rt);

// GET "/api/subsystems": the names of the parts this Tavro has, for the UI to show their
// settings sections.
void register_subsystems_route(RouteTable& routes, std::vector<std::string> names);

// Those routes as a subsystem.
class ServerRoutesSubsystem : public Subsystem {
 public:
  const char* name() const override { return "server"; }
  void install(Runtime& rt, RouteTable& routes) override { register_server_routes(routes, rt); }
};

}  // namespace tavro
