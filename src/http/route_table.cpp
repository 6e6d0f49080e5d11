/*
 * Turns registered paths into plain text comparisons and picks one handler for each request. A
 * pattern is cut to its literal prefix when it is added; a look-up then scans the whole list, so
 * that it can tell an unknown path from a known one asked with another method, and leaves the
 * unmatched tail in the request. Events sit in a map by name, where a later registration replaces
 * an earlier one.
 */
#include "http/route_table.h"

#include "base/text.h"

namespace tavro {

Json json_body(const HttpRequest& request) {
  std::string type = request.header("content-type");
  const auto semi = type.find(';');
  // Drops parameters, so "application/json; charset=utf-8" still passes.
  if (semi != std::string::npos) type.resize(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (text::ascii_lower(type) != "application/json")
    throw BadRequest("Content-Type must be application/json", 415);
  // With exceptions off, malformed or empty text gives a discarded value, which the next check
  // turns into BadRequest.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw BadRequest("body is not a JSON object");
  return body;
}

void RouteTable::add(const std::string& method, const std::string& path, HttpHandler handler) {
  Route r;
  r.method = method;
  r.pattern = path;
  const auto lt = path.find('<');
  if (lt != std::string::npos && path.back() == '>') {
    r.path = path.substr(0, lt);
    r.prefix = true;
  } else {
    r.path = path;
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void RouteTable::on_event(const std::string& event, EventHandler handler) {
  events_[event] = std::move(handler);
}

RouteTable::Match RouteTable::find(HttpRequest& request, HttpHandler* handler) const {
  const Route* best = nullptr;
  bool path_known = false;
  for (const Route& r : routes_) {
    // The path must be longer than the prefix: "/static/" does not match "/static/<path>", so
    // path_rest is never empty for a pattern route.
    bool matches = r.prefix ? (request.path.size() > r.path.size() &&
                               request.path.compare(0, r.path.size(), r.path) == 0)
                            : request.path == r.path;
    if (!matches) continue;
    path_known = true;
    if (r.method != request.method) continue;
    // Equal candidates do not replace each other, so the first one added wins.
    if (!best || (best->prefix && !r.prefix) ||
        (best->prefix && r.prefix && r.path.size() > best->path.size())) {
      best = &r;
    }
  }
  if (!best) return path_known ? Match::kWrongMethod : Match::kNoPath;
  if (best->prefix) request.path_rest = request.path.substr(best->path.size());
  *handler = best->handler;
  return Match::kFound;
}

const EventHandler* RouteTable::event(const std::string& name) const {
  auto it = events_.find(name);
  return it == events_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, std::string>> RouteTable::index() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& r : routes_) out.emplace_back(r.method, r.pattern);
  return out;
}

}  // namespace tavro
