/*
 * Keeps the shared mute and deafen state in step with the Discord desktop client and obtains the
 * token this needs. A background thread repeats loop_pass: read the token file, connect,
 * authenticate, subscribe, then follow messages until the connection ends, a stop comes or an
 * authorisation needs the pipe. discord_authorize runs on the caller's thread and raises
 * discord_auth_pending to make the loop let go; the new token reaches the loop through the token
 * file. run_action changes the same state fields, and both paths report a change through
 * announce_and_redraw.
 */
#include "discord/discord_service.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "actions/keys.h"
#include "core/log.h"
#include "device/faces.h"
#include "discord/discord_settings.h"
#include "discord/discord_tokens.h"
#include "platform/process_names.h"
#include "platform/thread_name.h"

namespace tavro {
namespace {

using std::chrono::milliseconds;

Json command(const char* cmd) { return Json{{"cmd", cmd}, {"nonce", new_nonce()}}; }

// Gives an empty string for a missing member or a value that is not an object, so callers can
// compare event names and test token fields without checking the shape first.
std::string member_text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : json_text(*it);
}

// Holds the one-authorisation-at-a-time flag for a scope, when it was free.
class SingleFlight {
 public:
  explicit SingleFlight(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    // The exchange succeeds for one caller only, the one that finds the flag false; taken_ records
    // whether this was the one.
    taken_ = flag_.compare_exchange_strong(idle, true);
  }
  ~SingleFlight() {
    // A refused caller must leave the flag alone, or it would free it while the first
    // authorisation still runs.
    if (taken_) flag_.store(false);
  }
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_ = false;
};

// Clears discord_auth_pending when an authorisation ends, however it ends.
class PendingFlag {
 public:
  explicit PendingFlag(DeckState& state) : state_(state) {
    state_.set(&StateFields::discord_auth_pending, true);
  }
  ~PendingFlag() { clear(); }
  // May be called twice: after an explicit call active_ is false, and the destructor does nothing
  // more.
  void clear() {
    if (active_) state_.set(&StateFields::discord_auth_pending, false);
    active_ = false;
  }

 private:
  DeckState& state_;
  bool active_ = true;
};

}  // namespace

// tokens_ is built from options_.timings, so options_ must stay declared before it. The body fills
// the blanks, and later code uses secrets and process_names without a check; http gets no default,
// and discord_authorize tests it before use.
DiscordService::DiscordService(Deck& deck, DiscordOptions options)
    : deck_(deck),
      rt_(deck.runtime()),
      options_(std::move(options)),
      tokens_(options_.timings.retry_wait, options_.timings.secret_retry_max) {
  if (options_.application_id.empty()) options_.application_id = builtin_discord_application_id();
  if (options_.token_host.empty()) options_.token_host = builtin_discord_token_host();
  if (!options_.secrets) options_.secrets = platform::make_user_secret_store();
  if (!options_.process_names) options_.process_names = platform::running_process_names;
}

// The thread's function captures this, so it has to end before the members go.
DiscordService::~DiscordService() { stop_loop(); }

void DiscordService::start_loop() {
  // A second start while the thread exists does nothing; after stop_loop a new one can be started.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    platform::set_thread_name("discord");
    discord_loop(stop);
  });
}

void DiscordService::stop_loop() {
  if (!loop_.joinable()) return;
  // The request wakes pause at once, but the IPC calls are not given the stop token, so the join
  // may have to wait for a read in progress.
  loop_.request_stop();
  loop_.join();
  loop_ = {};
}

bool DiscordService::pause(std::stop_token stop, milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing notifies cv and the predicate stays false, so the wait ends only when d has passed or
  // a stop is requested. That is why a local mutex and condition variable are enough.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void DiscordService::discord_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const milliseconds wait = loop_pass(stop);
    // A wait of zero starts the next pass at once; otherwise a stop during the pause ends the
    // loop.
    if (wait.count() > 0 && !pause(stop, wait)) break;
  }
}

milliseconds DiscordService::loop_pass(std::stop_token stop) {
  const DiscordTimings& t = options_.timings;
  // Declared outside the try so that the handler can still close the connection.
  std::unique_ptr<DiscordIPC> ipc;
  try {
    std::string skipped;
    const std::filesystem::path file = choose_token_file(rt_.paths.DATA_DIR, &skipped);
    if (skipped != token_file_skipped_) {  // said once, not every pass
      if (!skipped.empty()) log_line("[DISCORD] Skipped " + skipped + " (not this user's)");
      // Stored even when empty: a file that stops being skipped and is skipped again later is then
      // logged again.
      token_file_skipped_ = skipped;
    }
    // With an error code, a failed lookup counts as no file instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      tokens_.forget();
      rt_.state.set(&StateFields::discord_authorized, false);
      return t.retry_wait;
    }
    const TokenFileReader::Outcome read =
        tokens_.read(file, *options_.secrets, std::chrono::steady_clock::now());
    // Waiting is no error: the pass ends quietly, while kFailed goes through the handler below and
    // is logged.
    if (read.status == TokenFileReader::Status::kWaiting) {
      rt_.state.set(&StateFields::discord_authorized, false);
      return t.retry_wait;
    }
    if (read.status == TokenFileReader::Status::kFailed) throw std::runtime_error(read.error);
    const Json& tokens = read.tokens;
    const std::string access_token = member_text(tokens, "access_token");
    std::string client_id = member_text(tokens, "client_id");
    // The token was issued to the application whose id discord_authorize stored beside it, so that
    // id comes before the configured one.
    if (client_id.empty()) client_id = options_.application_id;
    if (access_token.empty()) return t.retry_wait;
    // Tested before connecting, so that the loop does not take the pipe again while an
    // authorisation uses it.
    if (rt_.state.get(&StateFields::discord_auth_pending)) return t.pending_wait;

    ipc = std::make_unique<DiscordIPC>(client_id);
    if (!ipc->connect()) {
      rt_.state.set(&StateFields::discord_authorized, false);
      return t.retry_wait;
    }
    Json authenticate = command("AUTHENTICATE");
    authenticate["args"] = Json{{"access_token", access_token}};
    ipc->send(authenticate);
    const auto answer = ipc->recv(t.answer_timeout);
    if (answer && member_text(*answer, "evt") == "ERROR") {
      const Json data = answer->value("data", Json());
      // The replace handler matters here: by default dump throws on invalid UTF-8, and the error
      // text would be lost.
      log_line("[DISCORD] Auth error: " +
               data.dump(-1, ' ', false, Json::error_handler_t::replace));
      ipc->close();
      return t.retry_wait;
    }
    log_line("[DISCORD] Loop successfully authenticated");
    // Subscribing comes before asking for the current settings, so a change made between the two
    // is not missed. The next message is read and dropped, which cannot leave the state stale
    // because the settings are requested after it.
    Json subscribe = command("SUBSCRIBE");
    subscribe["evt"] = "VOICE_SETTINGS_UPDATE";
    ipc->send(subscribe);
    ipc->recv(t.answer_timeout);
    Json get_settings = command("GET_VOICE_SETTINGS");
    get_settings["args"] = Json::object();
    // The answer is not read here; it arrives in the loop below, where apply_voice_settings knows
    // it by its cmd.
    ipc->send(get_settings);
    rt_.state.set(&StateFields::discord_authorized, true);

    while (!stop.stop_requested()) {
      // The stop and the pending flag are looked at only between reads, so a longer follow_timeout
      // delays the reaction to both.
      if (rt_.state.get(&StateFields::discord_auth_pending)) {
        log_line("[DISCORD] Yielding IPC pipe for authorization...");
        break;
      }
      const auto message = ipc->recv(t.follow_timeout);
      if (!message) {
        // No message means either a quiet second or a lost connection; connected() tells them
        // apart.
        if (!ipc->connected()) break;
        continue;
      }
      // Handled like a crash: the connection is closed and the next pass waits retry_wait.
      if (!message->is_object()) throw std::runtime_error("message is not an object");
      apply_voice_settings(*message);
    }
    ipc->close();
    // discord_authorized is left as it was. The next pass starts at once and settles it: it waits
    // pending_wait during an authorisation, or sets the flag false when it cannot connect.
    return milliseconds(0);
  } catch (const std::exception& e) {
    // The exception costs one pass only; leaving the thread's function with it would terminate the
    // program.
    log_line(std::string("[DISCORD] Loop crash: ") + e.what());
    if (ipc) ipc->close();
    rt_.state.set(&StateFields::discord_authorized, false);
    return t.retry_wait;
  }
}

// Settings come as the answer to GET_VOICE_SETTINGS or as an update event, and other messages are
// ignored. Missing or malformed data becomes an empty object, which changes nothing.
void DiscordService::apply_voice_settings(const Json& message) {
  if (member_text(message, "cmd") != "GET_VOICE_SETTINGS" &&
      member_text(message, "evt") != "VOICE_SETTINGS_UPDATE") {
    return;
  }
  auto it = message.find("data");
  const Json data = it != message.end() && it->is_object() ? *it : Json::object();
  // Absent and non-boolean members give nullopt, so a partial message leaves the other field
  // alone.
  auto flag = [&data](const char* key) -> std::optional<bool> {
    auto f = data.find(key);
    if (f == data.end() || !f->is_boolean()) return std::nullopt;
    return f->get<bool>();
  };
  const auto mute = flag("mute");
  const auto deaf = flag("deaf");
  // Comparing and assigning happen in one update. With both fields false, a message of mute true
  // and deaf false changes only mute and causes one announcement; the same message again causes
  // none.
  const bool changed = rt_.state.update([&](StateFields& f) {
    bool any = false;
    if (mute && *mute != f.discord_mute) f.discord_mute = *mute, any = true;
    if (deaf && *deaf != f.discord_deafen) f.discord_deafen = *deaf, any = true;
    return any;
  });
  if (changed) announce_and_redraw();
}

void DiscordService::announce_and_redraw() {
  // One snapshot supplies both values, so the event is complete even when only one of them
  // changed.
  const StateFields f = rt_.state.fields();
  rt_.events.emit("discord_update", Json{{"mute", f.discord_mute}, {"deaf", f.discord_deafen}});
  deck_.refresh({"discord_mute", "discord_deafen"});
}

bool DiscordService::discord_running() {
  for (const std::string& name : options_.process_names()) {
    // A case-sensitive substring match: "Discord.exe" and "DiscordCanary" count, "discord" does
    // not.
    if (name.find("Discord") != std::string::npos) return true;
  }
  return false;
}

// The decision is awaited in slices this long (seconds), so a stop ends the wait.
constexpr double kDecisionSlice = 0.2;

// Gets a one-time code from the desktop client, trades it for a token at the token endpoint and
// writes the token file. The guards end in reverse order, so discord_auth_pending is lowered
// before authorizing_ lets another attempt in.
std::pair<bool, std::string> DiscordService::discord_authorize(const std::string& client_id,
                                                               const std::string& client_secret) {
  const DiscordTimings& t = options_.timings;
  // A second one would prompt the user twice, and the first to end would hand the pipe
  // back to the loop while the other still waits on Discord.
  SingleFlight single(authorizing_);
  if (!single.taken()) return {false, kAuthBusy};
  log_line("[DISCORD] Starting auth for ID: " + client_id);
  // Tested before the pending flag goes up, so the loop is not disturbed when there is nobody to
  // ask.
  if (!discord_running()) {
    return {false, "Discord is NOT running! Please start the Discord Desktop App."};
  }
  // The flag must be up before the sleep: it is what tells the loop to close its connection, and
  // the sleep gives it time to do so.
  PendingFlag pending(rt_.state);
  std::this_thread::sleep_for(t.handoff);
  DiscordIPC ipc(client_id);
  if (!ipc.connect()) return {false, "Could not connect to Discord IPC. Is Discord running?"};
  try {
    Json authorize = command("AUTHORIZE");
    authorize["args"] = Json{{"client_id", client_id},
                             {"scopes", Json::array({"rpc", "rpc.voice.read", "rpc.voice.write"})}};
    ipc.send(authorize);
    // The user may take a while; the program's stop does not wait for them.
    std::optional<Json> answer;
    for (double waited = 0;
         !answer && waited < t.decision_timeout && ipc.connected() && !rt_.stopping.is_set();
         waited += kDecisionSlice) {
      // The last read is cut to the time left: a limit of 0.5 gives reads of 0.2, 0.2 and 0.1.
      answer = ipc.recv(std::min(kDecisionSlice, t.decision_timeout - waited));
    }
    ipc.close();
    // The hand-off lasts until the token file is written: a loop that connected in between
    // would follow Discord with the token being replaced.

    // A grant carries its code in data.code. An ERROR event (the user's denial) carries a
    // numeric error code in the same place: that is no grant.
    const Json* data = nullptr;
    if (answer && answer->is_object() && member_text(*answer, "evt") != "ERROR") {
      auto it = answer->find("data");
      if (it != answer->end() && it->is_object() && it->contains("code")) data = &*it;
    }
    // Denial, timeout, a lost connection and the program's stop all end here, as each leaves data
    // null.
    if (!data) return {false, "Authorization denied or timed out."};

    platform::HttpClientRequest request;
    request.method = "POST";
    request.url = options_.token_host + DISCORD_TOKEN_PATH;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = platform::form_encode({{"client_id", client_id},
                                          {"client_secret", client_secret},
                                          {"grant_type", "authorization_code"},
                                          {"code", json_text((*data)["code"])},
                                          {"redirect_uri", DISCORD_REDIRECT_URI}});
    request.timeout = t.token_exchange;
    // Cuts a connect limit longer than the whole exchange may take, and leaves a shorter one as it
    // is.
    request.connect_timeout = std::min(request.connect_timeout, t.token_exchange);
    if (!options_.http) throw std::runtime_error("no HTTP client");
    const platform::HttpClientResponse response = options_.http->fetch(request);
    // A transport failure throws and comes back as "Auth failed: ...", while an HTTP status other
    // than 200 is returned directly, for example "Token error: 401".
    if (!response.error.empty()) throw std::runtime_error(response.error);
    if (response.status != 200) {
      std::string text = "Token error: " + std::to_string(response.status);
      if (response.status == 400) text += " (Check Redirect URI: http://127.0.0.1)";
      return {false, text};
    }
    // Parsing without exceptions gives a discarded value for bad JSON, so both bad cases share one
    // message.
    Json tokens = Json::parse(response.body, nullptr, false);
    if (tokens.is_discarded() || !tokens.is_object()) {
      throw std::runtime_error("the token endpoint's answer is not a JSON object");
    }
    // Stored with the token because loop_pass has to connect with the same id.
    tokens["client_id"] = client_id;
    std::string warning;
    // A failed write throws, so SUCCESS means that the file is in place. Missing protection is
    // only a warning.
    write_token_file(rt_.paths.DATA_DIR, tokens, *options_.secrets, &warning);
    if (!warning.empty()) {
      log_line("[DISCORD] Warning: token file kept readable by this user only, not protected (" +
               warning + ")");
    }
    return {true, "SUCCESS"};
  } catch (const std::exception& e) {
    // The pipe is closed before the flag is lowered; the other way round the loop could connect
    // while this connection is still open.
    ipc.close();
    pending.clear();
    return {false, std::string("Auth failed: ") + e.what()};
  }
}

void DiscordService::run_action(const std::string& type, const RecordPtr& record) {
  struct Kind {
    const char* type;
    const char* label;
    const char* shortcut;
    const char* arg;  // the SET_VOICE_SETTINGS member
  };
  // The order matters: is_mute and is_deaf below compare against the first and second entries.
  static constexpr Kind kinds[] = {
      {"sys_discord_mute", "Discord Mute", "ctrl+shift+m", "mute"},
      {"sys_discord_deaf", "Discord Deafen", "ctrl+shift+d", "deaf"},
      {"sys_discord_leave", "Discord Leave", "ctrl+shift+l", "leave"},
  };
  const Kind* kind = nullptr;
  for (const Kind& k : kinds) {
    if (type == k.type) kind = &k;
  }
  if (!kind) return;
  const bool is_mute = kind == &kinds[0];
  const bool is_deaf = kind == &kinds[1];
  const std::string label = kind->label;

  if (rt_.state.get(&StateFields::discord_authorized) && global_discord_pipe.is_set()) {
    log_line(label + ": Sending via Discord API");
    Json value = true;
    if (is_mute) value = !rt_.state.get(&StateFields::discord_mute);
    if (is_deaf) value = !rt_.state.get(&StateFields::discord_deafen);
    Json cmd = command("SET_VOICE_SETTINGS");
    cmd["args"] = Json{{kind->arg, value}};
    global_discord_pipe.send_to_discord_ipc(cmd);
  } else {
    // The record's own value goes before the default shortcut; a mute action with an empty value
    // sends ctrl+shift+m.
    const std::string value = json_text(rt_.state.record_field(record, "value"));
    if (!value.empty()) {
      log_line(label + ": Using custom hotkey " + value);
      robust_send(rt_, value);
    } else {
      log_line(label + ": Sending default " + kind->shortcut);
      robust_send(rt_, kind->shortcut);
    }
  }
  // Leaving has no field in the shared state, so there is nothing to flip or announce.
  if (!is_mute && !is_deaf) return;
  // The state flips without waiting for Discord. If mute goes from false to true here, a later
  // message with mute true finds no difference and is not announced again; one with mute false
  // sets it back.
  rt_.state.update([&](StateFields& f) {
    if (is_mute) f.discord_mute = !f.discord_mute;
    if (is_deaf) f.discord_deafen = !f.discord_deafen;
  });
  announce_and_redraw();
}

std::string DiscordService::logout() {
  // Lowered first, so the flag is false even when deleting a file fails.
  rt_.state.set(&StateFields::discord_authorized, false);
  return delete_token_files(rt_.paths.DATA_DIR, *options_.secrets);
}

bool DiscordService::status() {
  // The file alone is enough, so the answer is already true between a successful authorisation and
  // the loop's next connection.
  return token_file_exists(rt_.paths.DATA_DIR) || rt_.state.get(&StateFields::discord_authorized);
}

void DiscordService::remove_tokens() { delete_token_files(rt_.paths.DATA_DIR, *options_.secrets); }

}  // namespace tavro
