/*
 * Turns the token file into a JSON outcome, decoding only bytes that are not already settled.
 * Unchanged bytes give the kept tokens, or kWaiting until next_try_; changed bytes clear the
 * failure count and are decoded at once. An unreadable file drops everything kept.
 */
#include "discord/token_reader.h"

#include <algorithm>
#include <stdexcept>

#include "discord/discord_tokens.h"

namespace tavro {

TokenFileReader::Outcome TokenFileReader::read(const std::filesystem::path& file,
                                               platform::UserSecretStore& secrets,
                                               Clock::time_point now) {
  std::optional<std::string> bytes = read_token_bytes(file);
  if (!bytes) {
    forget();
    return Outcome{Status::kFailed, Json(), "cannot read " + file.string()};
  }
  if (bytes_ == bytes) {
    if (last_.status == Status::kTokens) return last_;
    if (now < next_try_) return Outcome{Status::kWaiting, Json(), last_.error};
  } else {
    failures_ = 0;
  }
  bytes_ = std::move(bytes);
  try {
    last_ = Outcome{Status::kTokens, decode_token_text(*bytes_, file, secrets), ""};
    failures_ = 0;
  } catch (const std::exception& e) {
    last_ = Outcome{Status::kFailed, Json(), e.what()};
    ++failures_;
    auto wait = retry_ * 2;
    // With retry 1 s and retry_max 10 s, successive failures wait 2, 4, 8, then 10 s.
    for (int i = 1; i < failures_ && wait < retry_max_; ++i) wait *= 2;
    next_try_ = now + std::min(wait, retry_max_);
  }
  return last_;
}

void TokenFileReader::forget() {
  bytes_.reset();
  last_ = Outcome{};
  failures_ = 0;
}

}  // namespace tavro
