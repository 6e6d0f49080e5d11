/*
 * Fills the route table with the control server's GET handlers. Each one is a lambda holding its
 * own copy of what it needs, the base directory or a finished JSON answer, so none uses the
 * Runtime after registration. Static files are read from disk on each request.
 */
#include "server/server_routes.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/version.h"
#include "http/http_util.h"
#include "server/templates.h"

namespace tavro {
namespace fs = std::filesystem;

void register_subsystems_route(RouteTable& routes, std::vector<std::string> names) {
  // Built once here, so each request gets the list as it stood at registration.
  const Json answer = Json{{"subsystems", std::move(names)}};
  routes.add("GET", "/api/subsystems",
             [answer](const HttpRequest&) { return HttpResponse::json(answer); });
}

void register_server_routes(RouteTable& routes, Runtime& rt) {
  const fs::path base = rt.paths.BASE_DIR;

  routes.add("GET", "/", [base](const HttpRequest&) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    HttpResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = render_template(base / "templates", "index.html",
                             {{"version", std::string(VERSION) + "_" + std::to_string(now)}});
    return r;
  });

  routes.add("GET", "/api/version", [](const HttpRequest&) {
    return HttpResponse::json({{"version", VERSION}});
  });

  routes.add("GET", "/api/ping", [](const HttpRequest&) {
    return HttpResponse::json({{"success", true}, {"version", VERSION}});
  });

  routes.add("GET", "/static/<path>", [base](const HttpRequest& request) {
    // A path that safe_join rejects and a file that cannot be opened give the same 404, so the
    // client cannot tell which it was.
    const auto file = http::safe_join(base / "static", request.path_rest);
    if (!file) return HttpResponse{404, "text/plain; charset=utf-8", "404 Not Found\n", {}};
    std::ifstream in(*file, std::ios::binary);
    if (!in) return HttpResponse{404, "text/plain; charset=utf-8", "404 Not Found\n", {}};
    std::ostringstream ss;
    // An empty file inserts nothing and sets failbit on ss; str() still returns the empty body.
    ss << in.rdbuf();
    HttpResponse r;
    r.content_type = http::content_type_for(*file);
    r.body = std::move(ss).str();
    return r;
  });
}

}  // namespace tavro
