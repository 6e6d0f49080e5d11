/*
 * Creates the voice service, connects it to the routes, action handlers and token wipe, and runs
 * its loop between start and stop. install has to come first, as start does nothing without a
 * service. The handlers hold a plain pointer to the service, which stays alive after stop.
 */
#include "discord/discord_subsystem.h"

#include "discord/discord_routes.h"
#include "http/route_table.h"

namespace tavro {

void DiscordSubsystem::install(Runtime& rt, RouteTable& routes) {
  service_ = std::make_unique<DiscordService>(deck_, options_);
  DiscordService* discord = service_.get();
  register_discord_routes(routes, *discord);
  for (const char* type : {"sys_discord_mute", "sys_discord_deaf", "sys_discord_leave"}) {
    registrations_.push_back(rt.action_handlers.hold(
        type, [discord, t = std::string(type)](Runtime&, const RecordPtr& record,
                                               const std::optional<std::string>&) {
          discord->run_action(t, record);
        }));
  }
  rt.remove_discord_tokens = [discord] { discord->remove_tokens(); };
  // The wipe route runs on request threads, which have all ended before any stop.
  registrations_.push_back(Registration([&rt] { rt.remove_discord_tokens = nullptr; }));
}

void DiscordSubsystem::start() {
  if (service_) service_->start_loop();
}

void DiscordSubsystem::stop() {
  // The handlers are withdrawn before the loop is joined.
  registrations_.clear();
  if (service_) service_->stop_loop();
}

}  // namespace tavro
