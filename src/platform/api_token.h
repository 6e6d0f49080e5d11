// The per-run secret that the UI and every other client of the control server present, and
// the owner-only file through which the user's own programs find it.
//
// Thread contract: free functions, callable from any thread; the file is written once per
// run by the instance that serves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::platform {

// 256 random bits from the system's generator, as 64 lower-case hex digits.
std::string new_api_token();

// Where the token file lives: Linux $XDG_RUNTIME_DIR/tavro/api-token, or, without a runtime
// folder, api-token in a folder of the user's own in the temporary directory; Windows
// %LOCALAPPDATA%\Tavro\api-token.
std::filesystem::path api_token_file();

// True when `dir` is a real folder (not a link) owned by this user that nobody else may
// write to or read (Linux: mode & 077 == 0); `why` tells what is wrong otherwise. Windows:
// folders under the user's profile are the user's; always true.
bool private_folder_ok(const std::filesystem::path& dir, std::string* why);

// Writes `token` to api_token_file(), readable by the user alone, creating the folder
// (owner-only) when missing. Returns the error's text, or empty.
std::string publish_api_token(const std::string& token);

// The token in api_token_file(), when the file and its folder are the user's own; nullopt
// with `why` filled otherwise.
std::optional<std::string> read_api_token(std::string* why);

}  // namespace tavro::platform
