// The Discord voice link around the IPC client: the voice loop that follows the user's mute
// and deafen state, the authorisation that stores a token, and the three Discord actions.
//
// Thread contract:
//  - the voice loop runs on its own thread ("discord"), started by start_loop and joined by
//    stop_loop (or the destructor); its DiscordIPC instance is used only there;
//  - discord_authorize runs on the calling request thread and blocks for up to about a
//    minute; one runs at a time (a second is answered kAuthBusy at once); run_action runs
//    on the calling action thread;
//  - they share discord_mute, discord_deafen, discord_authorized and discord_auth_pending
//    through the deck state, each read or written whole. discord_auth_pending is the
//    hand-off: the loop releases its connection while an authorisation runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"
#include "discord/discord_ipc.h"
#include "discord/token_reader.h"
#include "platform/http_client.h"
#include "platform/user_secret.h"

namespace tavro {

// The waits and time limits of the link. Tests shorten them; the program keeps these.
struct DiscordTimings {
  std::chrono::milliseconds retry_wait{5000};    // no token, no connection, auth error, crash
  std::chrono::milliseconds pending_wait{2000};  // an authorisation holds the pipe
  double answer_timeout = 2.0;                   // authenticate and subscribe answers
  double follow_timeout = 1.0;                   // each read while following
  double decision_timeout = 45.0;                // the user's decision on an authorisation
  std::chrono::milliseconds handoff{500};        // the loop's time to release its pipe
  std::chrono::milliseconds token_exchange{15000};
  // The longest wait before the secret store is asked again for a token file it could not
  // give (the waits double from twice retry_wait).
  std::chrono::milliseconds secret_retry_max{600000};
};

struct DiscordOptions {
  std::string application_id;  // empty: the built-in one
  std::string token_host;      // scheme and host; empty: the built-in one
  // The token exchange's client (the subsystem gives the system's own).
  std::shared_ptr<platform::HttpClient> http;
  // Empty members: the system's own secret store and process list.
  std::shared_ptr<platform::UserSecretStore> secrets;
  std::function<std::vector<std::string>()> process_names;
  DiscordTimings timings;
};

class DiscordService {
 public:
  // `deck` must outlive the service.
  DiscordService(Deck& deck, DiscordOptions options);
  ~DiscordService();
  DiscordService(const DiscordService&) = delete;
  DiscordService& operator=(const DiscordService&) = delete;

  void start_loop();
  void stop_loop();

  static constexpr const char* kAuthBusy = "A Discord authorization is already running.";

  // One authorisation: (true, "SUCCESS") or (false, the failure's text).
  std::pair<bool, std::string> discord_authorize(const std::string& client_id,
                                                 const std::string& client_secret);

  // sys_discord_mute, sys_discord_deaf or sys_discord_leave for `record`.
  void run_action(const std::string& type, const RecordPtr& record);

  // Sets discord_authorized false and deletes the token file in both places; the first
  // failure's text, or empty.
  std::string logout();
  // A token file in either place, or the loop authorised.
  bool status();
  // Deletes both token files (and what the secret store keeps for them); failures ignored.
  void remove_tokens();

  const std::string& application_id() const { return options_.application_id; }

  // The process-wide command pipe (see DiscordCommandPipe); never handed a connection.
  DiscordCommandPipe global_discord_pipe;

 private:
  void discord_loop(std::stop_token stop);
  // One pass of the loop; returns how long to wait before the next.
  std::chrono::milliseconds loop_pass(std::stop_token stop);
  void apply_voice_settings(const Json& message);
  void announce_and_redraw();
  bool discord_running();
  bool pause(std::stop_token stop, std::chrono::milliseconds d);

  Deck& deck_;
  Runtime& rt_;
  DiscordOptions options_;
  TokenFileReader tokens_;          // the voice loop's only
  std::string token_file_skipped_;  // the voice loop's only: the last skip it logged
  std::atomic<bool> authorizing_{false};
  std::jthread loop_;
};

}  // namespace tavro
