/*
 * Turns a button's action type into injected key presses. The handlers that register_key_actions
 * installs call run_key_action, which sends a record's text through robust_send or one fixed key
 * through the media and volume helpers. Injector results are strings in which empty means success.
 * The hotkey and media branches return empty text whatever the injector answered, while a volume
 * or mute error travels back as text and becomes an exception in the handler.
 */
#include "actions/keys.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/action_registry.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "device/deck.h"
#include "platform/local_time.h"
#include "platform/ownership.h"

namespace tavro {
namespace {

// Stripped from the ends only. Blanks inside stay, so "ctrl + c" splits into "ctrl " and " c", and
// names like these match no alias.
constexpr std::string_view BLANKS = " \t\n\r\f\v";

// One append at a time, so concurrent sends never interleave inside a line.
std::mutex g_action_log_mu;

// One row per media button: code goes to key_events when that backend exists, name to the primary
// injector otherwise.
struct MediaKey {
  std::string_view type;
  std::uint8_t code;
  const char* name;
};
// Both is_key_action and run_key_action search this table, but register_key_actions keeps its own
// list, so a new row needs its type added there too.
constexpr MediaKey MEDIA_KEYS[] = {
    {"spot_play", 179, "playpause"},
    {"spot_next", 176, "nexttrack"},
    {"spot_prev", 177, "prevtrack"},
};

// Returns nothing, so an error from the primary injector ends in the log and the action still
// counts as done.
void send_media_key(KeyServices& keys, const MediaKey& key) {
  if (keys.backends.key_events) {
    keys.backends.key_events->key_event(key.code, false);
    keys.backends.key_events->key_event(key.code, true);
    return;
  }
  if (!keys.backends.primary) return;
  const std::string err = keys.backends.primary->send({key.name});
  if (!err.empty()) log_line(std::string("[DEBUG] Media key ") + key.name + " failed: " + err);
}

// No alias table and no fallback here: the name must be one the primary injector knows, and a
// missing injector is an error for the caller.
std::string send_primary(KeyServices& keys, const char* name) {
  if (!keys.backends.primary) return "no key injector";
  return keys.backends.primary->send({name});
}

// The mute state as the endpoint reports it after the key, and the faces that show it.
void mute_read_back(Deck& deck, KeyServices& keys) {
  // Each failure is thrown to the single catch below, which only logs: the mute key has already
  // been sent, and sys_muted and the faces keep their previous value.
  try {
    if (!keys.open_endpoint_volume) throw std::runtime_error("no endpoint volume interface");
    platform::EndpointOpen opened = keys.open_endpoint_volume();
    if (!opened.volume) throw std::runtime_error(opened.error);
    const platform::MuteRead read = opened.volume->get_mute();
    // Released before the state change and the redraw, so the interface is not held while faces
    // are refreshed; read is a separate value and stays usable.
    opened.volume.reset();
    if (!read.muted) throw std::runtime_error(read.error);
    // Set before the refresh, so that faces drawn by it find the new value.
    deck.runtime().state.set(&StateFields::sys_muted, *read.muted);
    deck.refresh({"sys_muted"});
  } catch (const std::exception& e) {
    log_line(std::string("DEBUG Error: Manual mute sync failed: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<KeyServices> make_key_services(const Paths& paths, platform::Services& system) {
  auto keys = std::make_shared<KeyServices>();
  keys->backends = system.key_backends();
  keys->action_log = paths.DATA_DIR / "action_log.txt";
  keys->open_endpoint_volume = [&system] { return system.open_endpoint_volume(); };
  return keys;
}

// For example " Ctrl+C\n" becomes "ctrl+c", and a value of blanks alone becomes empty. Only A to Z
// are lowered, so bytes of non-ASCII characters pass unchanged in any locale.
std::string make_key_text(std::string_view value) {
  const std::size_t first = value.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const std::size_t last = value.find_last_not_of(BLANKS);
  std::string out(value.substr(first, last - first + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty pieces are kept: "ctrl++" has two plus signs and gives "ctrl", "" and "".
std::vector<std::string> split_key_text(std::string_view key_text) {
  std::vector<std::string> parts;
  if (key_text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = key_text.find('+', start);
    // For the last piece plus is npos, and the huge count that results is cut by substr to what is
    // left.
    parts.emplace_back(key_text.substr(start, plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

// The match is case-sensitive, so the part must already be lower case, as make_key_text leaves it.
std::string alias_key(const std::string& part) {
  if (part == "control") return "ctrl";
  if (part == "meta" || part == "command") return "win";
  if (part == "option") return "alt";
  return part;
}

void log_action(const std::filesystem::path& action_log, std::string_view message) {
  try {
    const std::tm t = platform::local_time_now();
    // "[HH:MM:SS]" takes 10 characters and the terminator, so 16 bytes are enough.
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d]", t.tm_hour, t.tm_min, t.tm_sec);
    const std::string line = std::string(stamp) + " ACTION: " + std::string(message);
    log_line(line);
    // Declared before the stream, so it is released after it: the file is flushed and closed
    // before the next writer opens it.
    std::lock_guard<std::mutex> lock(g_action_log_mu);
    std::ofstream out(action_log, std::ios::app | std::ios::binary);
    if (!out) return;
    // The key log is the user's alone (a no-op once it is).
    (void)platform::keep_private(action_log);
    const std::string whole = line + "\n";
    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  } catch (...) {
    // The log never stands in the way of the key.
  }
}

// An empty value returns before the action log, while "   " is still logged there as an empty key
// and then stops at the empty parts.
void robust_send(KeyServices& keys, std::string_view value) {
  try {
    if (value.empty()) {
      log_line("[DEBUG] robust_send: Received empty value");
      return;
    }
    const std::string text = make_key_text(value);
    log_line("[DEBUG] robust_send: v='" + std::string(value) + "', v_clean='" + text + "'");
    log_action(keys.action_log, "Sending Key: '" + text + "'");
    const std::vector<std::string> parts = split_key_text(text);
    if (parts.empty()) {
      log_line("[DEBUG] robust_send: Nothing to send");
      return;
    }
    // Aliases are for the primary injector only. With "control+c" it gets "ctrl" and "c", while
    // the fallback gets "control" and "c".
    std::vector<std::string> aliased;
    for (const std::string& p : parts) aliased.push_back(alias_key(p));

    platform::KeyInjector* primary = keys.backends.primary.get();
    // A missing primary is treated as a failed send, so the fallback still gets its turn; an empty
    // err therefore implies that primary is not null.
    std::string err = primary ? primary->send(aliased) : "no key injector";
    if (err.empty()) {
      log_line("[DEBUG] robust_send: Sent '" + text + "' via " + primary->name());
      return;
    }
    platform::KeyInjector* fallback = keys.backends.fallback.get();
    log_line("[DEBUG] robust_send: Primary failed: " + err + ". Trying fallback" +
             (fallback ? " (" + fallback->name() + ")" : std::string()) + "...");
    err = fallback ? fallback->send(parts) : "no fallback key injector";
    if (err.empty()) {
      log_line("[DEBUG] robust_send: Sent '" + text + "' via fallback " + fallback->name());
      return;
    }
    log_line("CRITICAL Keyboard Error: " + err);
  } catch (const std::exception& e) {
    log_line(std::string("CRITICAL Keyboard Error: ") + e.what());
  } catch (...) {
    log_line("CRITICAL Keyboard Error: unknown failure");
  }
}

void robust_send(Runtime& rt, std::string_view value) {
  if (rt.keys) {
    robust_send(*rt.keys, value);
    return;
  }
  KeyServices none;
  none.action_log = rt.paths.DATA_DIR / "action_log.txt";
  robust_send(none, value);
}

bool is_key_action(std::string_view type) {
  if (type == "hotkey" || type == "sys_vol_up" || type == "sys_vol_down" || type == "sys_mute")
    return true;
  for (const MediaKey& m : MEDIA_KEYS)
    if (m.type == type) return true;
  return false;
}

// An unknown type also returns empty text, which reads as success, so callers must pass only types
// that is_key_action accepts.
std::string run_key_action(Deck& deck, KeyServices& keys, std::string_view type,
                           const RecordPtr& record, const std::optional<std::string>&) {
  if (type == "hotkey") {
    robust_send(keys, json_text(deck.runtime().state.record_field(record, "value")));
    return {};
  }
  for (const MediaKey& m : MEDIA_KEYS) {
    if (m.type == type) {
      send_media_key(keys, m);
      return {};
    }
  }
  if (type == "sys_vol_up") return send_primary(keys, "volumeup");
  if (type == "sys_vol_down") return send_primary(keys, "volumedown");
  if (type == "sys_mute") {
    if (std::string err = send_primary(keys, "volumemute"); !err.empty()) return err;
    mute_read_back(deck, keys);
    return {};
  }
  return {};
}

Registrations register_key_actions(Deck& deck) {
  Runtime& rt = deck.runtime();
  Registrations held;
  if (!rt.keys) return held;
  for (const char* type : {"hotkey", "spot_play", "spot_next", "spot_prev", "sys_vol_up",
                           "sys_vol_down", "sys_mute"}) {
    const std::string t = type;
    // The handler outlives this loop, so it copies the type name; deck is held by reference and
    // must outlive the returned handles.
    held.push_back(rt.action_handlers.hold(t, [t, &deck](Runtime& r, const RecordPtr& record,
                                                         const std::optional<std::string>& btn_id) {
      // Tested again on each call, because the handler uses the runtime it is handed and keys may
      // have changed since registration.
      if (!r.keys) throw std::runtime_error("key injection is not set up");
      const std::string err = run_key_action(deck, *r.keys, t, record, btn_id);
      if (!err.empty()) throw std::runtime_error(err);
    }));
  }
  return held;
}

}  // namespace tavro
