#include "discord/discord_subsystem.h"

#include "discord/discord_routes.h"
#include "http/route_table.h"

namespace tavro {

void DiscordSubsystem::install(Runtime& rt, RouteTable& routes) {
  service_ = std::make_unique<DiscordService>(rt, options_);
  DiscordService* discord = service_.get();
  register_discord_routes(routes, *discord);
  for (const char* type : {"sys_discord_mute", "sys_discord_deaf", "sys_discord_leave"}) {
    rt.action_handlers.add(type,
                           [discord, t = std::string(type)](Runtime&, const RecordPtr& record,
                                                            const std::optional<std::string>&) {
                             discord->run_action(t, record);
                           });
  }
  rt.remove_discord_tokens = [discord] { discord->remove_tokens(); };
}

void DiscordSubsystem::start() {
  if (service_) service_->start_loop();
}

void DiscordSubsystem::stop() {
  if (service_) service_->stop_loop();
}

}  // namespace tavro
