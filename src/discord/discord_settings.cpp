/*
 * Returns the two strings that the build supplies as macros.
 */
#include "discord/discord_settings.h"

namespace tavro {

const char* builtin_discord_application_id() { return TAVRO_DISCORD_APPLICATION_ID; }
const char* builtin_discord_token_host() { return TAVRO_DISCORD_TOKEN_HOST; }

}  // namespace tavro
