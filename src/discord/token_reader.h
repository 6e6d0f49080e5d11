// The token file as the voice loop last read it. The file's bytes are read on every pass (a
// small local file); the secret store, which may stop to ask the user (a locked keyring, a
// store that confirms each access), is asked only when those bytes change, or, after a
// failure on the same bytes, once a wait has passed that doubles with each failure (from
// twice `retry` up to `retry_max`). A new authorisation writes new bytes, so it is read at
// the next pass.
//
// Thread contract: one thread at a time (the voice loop).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/user_secret.h"

namespace tavro {

class TokenFileReader {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Status {
    kTokens,   // `tokens` holds the file's JSON object
    kFailed,   // the file could not be read or decoded now; `error` says why
    kWaiting,  // these bytes failed before and their wait has not passed: nothing was asked
  };
  struct Outcome {
    Status status = Status::kFailed;
    Json tokens;
    std::string error;
  };

  TokenFileReader(std::chrono::milliseconds retry, std::chrono::milliseconds retry_max)
      : retry_(retry), retry_max_(retry_max) {}

  Outcome read(const std::filesystem::path& file, platform::UserSecretStore& secrets,
               Clock::time_point now);
  // Drops what was kept (the file is gone).
  void forget();

 private:
  std::chrono::milliseconds retry_;
  std::chrono::milliseconds retry_max_;
  std::optional<std::string> bytes_;  // what the last decode was of
  Outcome last_;
  int failures_ = 0;
  Clock::time_point next_try_{};
};

}  // namespace tavro
