// Raw HTTP requests through the parser, the admission checks, the route table and the
// server's own routes (page template, static files) on a small resource folder.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "core/runtime.h"
#include "base/text.h"
#include "server/control_server.h"
#include "server/server_routes.h"

namespace {
namespace fs = std::filesystem;

struct World {
  World() {
    std::random_device rd;
    base = fs::temp_directory_path() / ("tavro-fuzz-" + std::to_string(rd()));
    fs::create_directories(base / "templates/components");
    fs::create_directories(base / "static/css");
    std::ofstream(base / "templates/index.html")
        << "<p>{{ version }}</p>{% include 'components/a.html' %}";
    std::ofstream(base / "templates/components/a.html") << "A";
    std::ofstream(base / "static/css/app.css") << "body{}";
    // The marker lies beside static/ and templates/, so a path that climbs out of either, such as
    // static/../secret.txt, would bring its text into a response.
    std::ofstream(base / "secret.txt") << "SECRET";
    // The runtime must exist before the next line dereferences it to register the routes.
    rt = std::make_unique<tavro::Runtime>(tavro::Paths::with(base, base / "data"));
    tavro::register_server_routes(routes, *rt);
    routes.add("POST", "/api/echo", [](const tavro::HttpRequest& r) {
      return tavro::HttpResponse::json(tavro::json_body(r));
    });
  }
  ~World() {
    // With an error code remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  // Declared before the routes, so it is destroyed after them.
  std::unique_ptr<tavro::Runtime> rt;
  tavro::RouteTable routes;
  tavro::http::Admission admission{5000};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  // Without eager mode put stops once the header is parsed and leaves the body unread.
  parser.eager(true);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Marks the end of the input: a body shorter than its Content-Length becomes an error here, and
  // the input is dropped below.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  tavro::HttpRequest request;
  request.method = std::string(req.method_string());
  for (const auto& field : req) {
    // Names are folded to lower case, so "Host" and "HOST" share one entry and the later value
    // replaces the earlier.
    request.headers[tavro::text::ascii_lower(field.name_string())] =
        std::string(field.value());
  }
  request.body = req.body();
  const tavro::HttpResponse r =
      tavro::handle_request(world.routes, world.admission, request, std::string(req.target()));
  // Nothing outside static/ and templates/ is ever served.
  if (r.body.find("SECRET") != std::string::npos) __builtin_trap();
  return 0;
}
