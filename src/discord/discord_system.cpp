// The program's own Discord link: the system's HTTP client for the token exchange (kept in
// its own file, so that tests with their own options do not link it).
#include "discord/discord_subsystem.h"

namespace tavro {

DiscordSubsystem::DiscordSubsystem(Deck& deck) : deck_(deck) {
  options_.http = platform::make_http_client();
}

}  // namespace tavro
