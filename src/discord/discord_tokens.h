// The token file, discord_tokens.json: written only in DATA_DIR, read from DATA_DIR or, when
// it has none, from DATA_DIR's parent. On disk the JSON text is protected for the current
// user (platform/user_secret.h); a file that begins with "{" is read as plain JSON. Where
// protection is not available here, the plain text is kept in an owner-only file.
//
// Thread contract: every function may run on any thread; each opens, reads or writes and
// closes the file within the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/user_secret.h"

namespace tavro {

constexpr const char* TOKEN_FILE_NAME = "discord_tokens.json";

// The two places, DATA_DIR's first.
std::filesystem::path token_file_in_data_dir(const std::filesystem::path& data_dir);
std::filesystem::path token_file_in_parent(const std::filesystem::path& data_dir);

// The file the loop reads: DATA_DIR's when it exists, else the parent's (which may not
// exist either). The parent may be a shared folder (an unpacked copy under /tmp): a file
// there that is not the user's own is not used, and `skipped` (when given) says why.
std::filesystem::path choose_token_file(const std::filesystem::path& data_dir,
                                        std::string* skipped = nullptr);

// Whether a token file exists in either place (the parent's only when it is the user's).
bool token_file_exists(const std::filesystem::path& data_dir);

// Reads and decodes a token file. Throws std::runtime_error when it cannot be read, cannot
// be unprotected or is not a JSON object.
Json read_token_file(const std::filesystem::path& file, platform::UserSecretStore& secrets);
// The two halves of read_token_file: the file's bytes (nullopt when it cannot be read), and
// their decoding (`file` only names it in errors; throws as read_token_file does).
std::optional<std::string> read_token_bytes(const std::filesystem::path& file);
Json decode_token_text(const std::string& bytes, const std::filesystem::path& file,
                       platform::UserSecretStore& secrets);

// Writes `tokens` protected to DATA_DIR's token file (replacing what was there, and what
// the secret store kept for it). Throws std::runtime_error when it cannot be written.
// `warning` is set when protection was not available and the file is owner-only plain text.
void write_token_file(const std::filesystem::path& data_dir, const Json& tokens,
                      platform::UserSecretStore& secrets, std::string* warning);

// Deletes the token file in both places, with what the secret store kept for each. Returns
// the first failure's text, or empty (an absent file is no failure).
std::string delete_token_files(const std::filesystem::path& data_dir,
                               platform::UserSecretStore& secrets);

}  // namespace tavro
