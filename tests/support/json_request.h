// A route request as the page sends it, for tests that call routes straight from their table.
#pragma once

#include <optional>
#include <string>

#include "http/route_table.h"

namespace tavro::testing {

// `method` on `path`; with a body, the body as JSON and its content type.
inline HttpRequest json_request(const std::string& method, const std::string& path,
                                const std::optional<Json>& body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.path = path;
  if (body) {
    request.headers["content-type"] = "application/json";
    request.body = body->dump();
  }
  return request;
}

}  // namespace tavro::testing
