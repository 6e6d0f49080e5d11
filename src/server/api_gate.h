// The door of the control server: every request but the liveness check presents the run's
// API token, as "Authorization: Bearer <token>" or as the session cookie that the token
// address ("/?token=<token>") sets; and the headers every answer carries.
//
// Thread contract: immutable after construction; check() is called on any request thread.
#pragma once

#include <optional>
#include <string>

#include "http/route_table.h"

namespace tavro {

constexpr const char* SESSION_COOKIE = "tavro_session";

class ApiGate {
 public:
  explicit ApiGate(std::string token) : token_(std::move(token)) {}
  const std::string& token() const { return token_; }

  // What to answer in place of serving `request` (method, decoded path, query and headers
  // set), or nullopt when it may be served: the token address answers a redirect to "/"
  // that sets the cookie; a request without the token answers 401, and "/" the page that
  // says how to open Tavro.
  std::optional<HttpResponse> check(const HttpRequest& request) const;

 private:
  bool matches(std::string_view presented) const;
  bool presents_token(const HttpRequest& request) const;

  std::string token_;
};

// The security headers of every answer: no framing, same-origin content, no sniffing, no
// referrer.
void add_security_headers(HttpResponse& response);

}  // namespace tavro
