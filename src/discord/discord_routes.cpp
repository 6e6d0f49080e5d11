/*
 * Maps three HTTP endpoints onto DiscordService and turns its answers into small JSON objects. A
 * failed authorisation or logout is told in the body, through success and error. The handlers keep
 * a reference to the service, so it must outlive their use by the route table.
 */
#include "discord/discord_routes.h"

#include "base/text.h"
#include "discord/discord_service.h"
#include "http/route_table.h"

namespace tavro {
namespace {

std::string trimmed(const Json& body, const char* key) {
  auto it = body.find(key);
  return std::string(text::trim(it == body.end() ? std::string() : json_text(*it)));
}

}  // namespace

void register_discord_routes(RouteTable& routes, DiscordService& discord) {
  routes.add("POST", "/api/auth/discord", [&discord](const HttpRequest& request) {
    const Json body = json_body(request);
    std::string client_id = trimmed(body, "clientId");
    const std::string secret = trimmed(body, "secret");
    // Trimming has already run, so an id of blanks alone counts as missing and the service's own
    // id takes its place.
    if (client_id.empty()) client_id = discord.application_id();
    const auto [ok, text] = discord.discord_authorize(client_id, secret);
    if (ok) return HttpResponse::json(Json{{"success", true}, {"code", text}});
    return HttpResponse::json(Json{{"success", false}, {"error", text}});
  });
  routes.add("POST", "/api/auth/discord/logout", [&discord](const HttpRequest&) {
    const std::string err = discord.logout();
    if (!err.empty()) return HttpResponse::json(Json{{"success", false}, {"error", err}});
    return HttpResponse::json(Json{{"success", true}});
  });
  routes.add("GET", "/api/auth/discord/status", [&discord](const HttpRequest&) {
    return HttpResponse::json(Json{{"authorized", discord.status()}});
  });
}

}  // namespace tavro
