// The one table of HTTP routes and incoming UI events. Each subsystem registers its own
// routes (pages/page_routes.cpp, device/image_routes.cpp, ...) during the load-time set-up;
// the control server looks requests up here.
//
// Thread contract: registration happens on the main thread before the server starts;
// afterwards the tables are only read, from any thread. Handlers run on the request's (or
// event's) own thread and may block.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tavro {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // decoded path without the query ("/api/grid")
  std::string query;                           // raw query text after "?", without it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // For routes registered with a trailing "<path>" pattern: the rest of the path.
  std::string path_rest;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse json(const Json& value, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.body = value.dump();
    return r;
  }
};

// Thrown by a handler for a request body that cannot be read (absent, not JSON, not an
// object): the server answers with a 4xx status and no JSON.
struct BadRequest : std::runtime_error {
  explicit BadRequest(const std::string& what, int status = 400)
      : std::runtime_error(what), status(status) {}
  int status;
};
// Any other exception escaping a handler gets the generic 500 answer (no JSON).

// The JSON object body of a POST; throws BadRequest when it is absent, not JSON or not an
// object, or when the request's Content-Type is not application/json.
Json json_body(const HttpRequest& request);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using EventHandler = std::function<void(const Json& payload)>;

class RouteTable {
 public:
  // `path` is exact ("/api/grid"), or ends in "<path>" or "<filename>" to take the rest of
  // the path ("/static/<path>"). Exact paths win over patterns; longer patterns win over
  // shorter ones.
  void add(const std::string& method, const std::string& path, HttpHandler handler);

  // An incoming UI event (Socket.IO) and its handler; the payload is the event's first
  // argument (null when none).
  void on_event(const std::string& event, EventHandler handler);

  enum class Match { kFound, kNoPath, kWrongMethod };
  // Finds the handler for a request; fills request.path_rest for pattern routes.
  Match find(HttpRequest& request, HttpHandler* handler) const;
  const EventHandler* event(const std::string& name) const;

  // Every route as (method, path as added), in the order added.
  std::vector<std::pair<std::string, std::string>> index() const;

 private:
  struct Route {
    std::string method;
    std::string path;     // exact path, or the prefix before "<...>"
    std::string pattern;  // the path as added
    bool prefix = false;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
  std::map<std::string, EventHandler> events_;
};

}  // namespace tavro
