// The Discord voice link as a start-up subsystem: its routes, its three action types, the
// token clean-up of the wipe route, and the voice loop's thread.
//
// Thread contract: as Subsystem (http/subsystem.h).
#pragma once

#include <memory>

#include "core/registration.h"
#include "discord/discord_service.h"
#include "http/subsystem.h"

namespace tavro {

class DiscordSubsystem : public Subsystem {
 public:
  // The system's HTTP client, secret store and process list (discord_system.cpp).
  // `deck` must outlive the subsystem.
  explicit DiscordSubsystem(Deck& deck);
  DiscordSubsystem(Deck& deck, DiscordOptions options)
      : deck_(deck), options_(std::move(options)) {}
  const char* name() const override { return "discord"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop() override;
  DiscordService* service() { return service_.get(); }

 private:
  Deck& deck_;
  DiscordOptions options_;
  std::unique_ptr<DiscordService> service_;
  Registrations registrations_;  // the action types
};

}  // namespace tavro
