/*
 * Decides whether a request may be served by comparing the token it presents with the one the gate
 * was built with. A request to "/" with a token in its query trades it for a session cookie and a
 * redirect; later requests pass by that cookie or by a Bearer header. Nothing is remembered
 * between requests, so the answer depends on the request and the token alone.
 */
#include "server/api_gate.h"

#include "base/text.h"
#include "http/http_util.h"

namespace tavro {
namespace {

// default-src covers the kinds of content not listed, such as fonts. base-uri, form-action and
// frame-ancestors do not fall back to it, so they have to be named.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' data: blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Said to whoever opens the page without the token.
constexpr const char* kHowToOpen =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tavro</title>"
    "</head><body><p>Open Tavro's control page from its own window, from its tray icon "
    "(\"Open Dash (Browser)\"), or by running <code>tavro --open</code>.</p></body></html>\n";

HttpResponse how_to_open() {
  HttpResponse r;
  r.status = 401;
  r.content_type = "text/html; charset=utf-8";
  r.body = kHowToOpen;
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

HttpResponse unauthorized() {
  HttpResponse r;
  r.status = 401;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "401 Unauthorized\n";
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ApiGate::matches(std::string_view presented) const {
  // With an empty token nothing matches; otherwise an empty value presented would pass.
  if (token_.empty() || presented.size() != token_.size()) return false;
  unsigned char diff = 0;  // the same time whatever the first difference
  for (size_t i = 0; i < token_.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ token_[i]);
  return diff == 0;
}

bool ApiGate::presents_token(const HttpRequest& request) const {
  const std::string auth = request.header("authorization");
  // "bearer " is 7 characters, so the length test also makes both substr calls valid. A wrong
  // Bearer value is not final: the cookies are still tried.
  if (auth.size() > 7 && text::ascii_lower(std::string_view(auth).substr(0, 7)) == "bearer " &&
      matches(trim(std::string_view(auth).substr(7))))
    return true;
  // Cookie pairs are split by ';' (and ',' where several Cookie headers were joined).
  const std::string cookies = request.header("cookie");
  std::string_view rest(cookies);
  // Each pair is tried until one matches, so an old cookie of the same name does not hide the
  // right one. For "a=1; tavro_session=T" the first pass sees "a=1", the second the trimmed
  // session pair. A token containing ';' or ',' would be cut here and never match.
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(";,");
    const std::string_view pair = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == SESSION_COOKIE &&
        matches(trim(pair.substr(eq + 1))))
      return true;
  }
  return false;
}

std::optional<HttpResponse> ApiGate::check(const HttpRequest& request) const {
  const bool reads = request.method == "GET" || request.method == "HEAD";
  if (reads && request.path == "/api/ping") return std::nullopt;
  if (reads && request.path == "/") {
    // Comes before the cookie test, so a wrong token in the address is refused even with a valid
    // session.
    if (const auto offered = http::query_param(request.query, "token")) {
      if (!matches(*offered)) return how_to_open();
      HttpResponse r;
      r.status = 303;
      r.content_type = "text/plain; charset=utf-8";
      // The redirect takes the token out of the address shown. The next request to "/" has no
      // token in its query and passes by the cookie.
      r.headers.emplace_back("Location", "/");
      r.headers.emplace_back("Cache-Control", "no-store");
      r.headers.emplace_back("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token_ +
                                               "; Path=/; HttpOnly; SameSite=Strict");
      return r;
    }
  }
  if (presents_token(request)) return std::nullopt;
  if (reads && request.path == "/") return how_to_open();
  return unauthorized();
}

void add_security_headers(HttpResponse& response) {
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("Content-Security-Policy", kPolicy);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

}  // namespace tavro
