// The Discord routes: POST /api/auth/discord, POST /api/auth/discord/logout and
// GET /api/auth/discord/status.
#pragma once

namespace tavro {

class RouteTable;
class DiscordService;

void register_discord_routes(RouteTable& routes, DiscordService& discord);

}  // namespace tavro
