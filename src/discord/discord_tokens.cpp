/*
 * Finds, reads, writes and deletes the token file, passing its content through the user's secret
 * store. The first non-blank character decides the form: "{" means plain JSON, and other content
 * goes to the store to be unprotected. The store's forget takes the file's bytes, so they must be
 * read before the file is replaced or removed.
 */
#include "discord/discord_tokens.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/ownership.h"

namespace tavro {
namespace fs = std::filesystem;
namespace {

// Without this step the parent of "/a/data/" would come out as "/a/data" instead of "/a".
fs::path dir_of(const fs::path& data_dir) {
  return data_dir.has_filename() ? data_dir : data_dir.parent_path();  // "dir/" -> "dir"
}

// An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty or blank text is not plain JSON, so decode_token_text hands it to the secret store.
bool is_plain_json(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

fs::path token_file_in_data_dir(const fs::path& data_dir) {
  return dir_of(data_dir) / TOKEN_FILE_NAME;
}

fs::path token_file_in_parent(const fs::path& data_dir) {
  return dir_of(data_dir).parent_path() / TOKEN_FILE_NAME;
}

namespace {

// Whether the parent's file exists and is the user's own; `skipped` says why one that
// exists is not used.
bool usable_parent_file(const fs::path& data_dir, std::string* skipped) {
  std::error_code ec;
  const fs::path file = token_file_in_parent(data_dir);
  if (!fs::exists(file, ec)) return false;
  if (std::string why = platform::why_not_own(file); !why.empty()) {
    if (skipped) *skipped = file.string() + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

fs::path choose_token_file(const fs::path& data_dir, std::string* skipped) {
  std::error_code ec;
  const fs::path own = token_file_in_data_dir(data_dir);
  if (fs::exists(own, ec)) return own;
  // With no usable file in either place this still returns the data directory's path, so the
  // caller has to test that it exists.
  return usable_parent_file(data_dir, skipped) ? token_file_in_parent(data_dir) : own;
}

bool token_file_exists(const fs::path& data_dir) {
  std::error_code ec;
  return fs::exists(token_file_in_data_dir(data_dir), ec) || usable_parent_file(data_dir, nullptr);
}

std::optional<std::string> read_token_bytes(const fs::path& file) { return read_all(file); }

Json read_token_file(const fs::path& file, platform::UserSecretStore& secrets) {
  const auto content = read_all(file);
  if (!content) throw std::runtime_error("cannot read " + file.string());
  return decode_token_text(*content, file, secrets);
}

Json decode_token_text(const std::string& bytes, const fs::path& file,
                       platform::UserSecretStore& secrets) {
  std::string text = bytes;
  if (!is_plain_json(text)) {
    std::string err;
    auto plain = secrets.unprotect(text, &err);
    if (!plain) throw std::runtime_error("cannot unprotect " + file.string() + ": " + err);
    text = std::move(*plain);
  }
  Json tokens = Json::parse(text, nullptr, false);
  if (tokens.is_discarded() || !tokens.is_object()) {
    throw std::runtime_error("token file is not a JSON object");
  }
  return tokens;
}

void write_token_file(const fs::path& data_dir, const Json& tokens,
                      platform::UserSecretStore& secrets, std::string* warning) {
  const fs::path file = token_file_in_data_dir(data_dir);
  const std::string text = tokens.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string err;
  auto stored = secrets.protect(text, &err);
  if (!stored) {
    if (warning) *warning = err;
    // The plain text is kept instead; stored equal to text marks this case further down.
    stored = text;
  }
  // Read before the write, which destroys the only copy of the bytes that forget needs.
  const auto previous = read_all(file);
  if (std::string werr = platform::write_private_file(file, *stored); !werr.empty()) {
    // The new file did not get written, so what the store kept for it is dropped; plain text has
    // nothing there.
    if (stored != text) secrets.forget(*stored);
    throw std::runtime_error(werr);
  }
  // The old entry goes only after the new file is in place, so a failed write leaves the old token
  // usable. Equal bytes are skipped, since forgetting them would drop the entry just made.
  if (previous && !is_plain_json(*previous) && *previous != *stored) secrets.forget(*previous);
}

std::string delete_token_files(const fs::path& data_dir, platform::UserSecretStore& secrets) {
  std::string first_error;
  for (const fs::path& file : {token_file_in_data_dir(data_dir), token_file_in_parent(data_dir)}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    // Comes before the removal, while the bytes can still be read.
    if (const auto content = read_all(file); content && !is_plain_json(*content)) {
      secrets.forget(*content);
    }
    // remove also returns false for a file that has vanished meanwhile, so only a set ec is a
    // failure. The loop goes on to the second place either way.
    if (!fs::remove(file, ec) && ec && first_error.empty()) first_error = ec.message();
  }
  return first_error;
}

}  // namespace tavro
