// The two built-in values of the Discord link, fixed by the build (CMake cache variables
// TAVRO_DISCORD_APPLICATION_ID and TAVRO_DISCORD_TOKEN_HOST). Tests pass their own through
// DiscordOptions; nothing at run time changes them.
#pragma once

namespace tavro {

// The application id used when a request or a token file names none.
const char* builtin_discord_application_id();
// Scheme and host of the OAuth2 token endpoint; DISCORD_TOKEN_PATH follows it.
const char* builtin_discord_token_host();

constexpr const char* DISCORD_TOKEN_PATH = "/api/oauth2/token";
constexpr const char* DISCORD_REDIRECT_URI = "http://127.0.0.1";

}  // namespace tavro
