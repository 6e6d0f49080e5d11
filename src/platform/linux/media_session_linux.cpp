// Linux media session: the MPRIS players (org.mpris.MediaPlayer2.*) on the session bus,
// through sd-bus (libsystemd).
//
// The current player is the one playing (of several, the one that started playing last);
// when none plays, the one that played most recently and is still on the bus; when none
// has played since we first looked, a paused one (of several, the first by bus name), so
// that an item paused before Tavro started shows too. Its source
// id is its desktop entry, or its bus name when it names none. Each bus call is limited to
// CALL_LIMIT, so a hung player costs at most that. No session bus, or no player, gives the
// empty values silently; a broken connection is reopened on the next query.
// libsystemd is opened at run time on the first query; without it there is no player.
// Packages: libsystemd-dev (headers); libsystemd at run time.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/media_session.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// libsystemd, opened at run time on the first query, so a start does not load it.
struct Libsystemd {
  std::unique_ptr<SharedLibrary> lib;  // null when libsystemd could not be opened
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_error_free) error_free = nullptr;
  decltype(&sd_bus_flush_close_unref) flush_close_unref = nullptr;
  decltype(&sd_bus_message_append) message_append = nullptr;
  decltype(&sd_bus_message_enter_container) message_enter_container = nullptr;
  decltype(&sd_bus_message_exit_container) message_exit_container = nullptr;
  decltype(&sd_bus_message_new_method_call) message_new_method_call = nullptr;
  decltype(&sd_bus_message_peek_type) message_peek_type = nullptr;
  decltype(&sd_bus_message_read) message_read = nullptr;
  decltype(&sd_bus_message_read_strv) message_read_strv = nullptr;
  decltype(&sd_bus_message_skip) message_skip = nullptr;
  decltype(&sd_bus_message_unref) message_unref = nullptr;
  decltype(&sd_bus_open_user) open_user = nullptr;
};

const Libsystemd& sd() {
  static const Libsystemd table = [] {
    Libsystemd t;
    std::string error;
    t.lib = open_shared_library("libsystemd.so.0", &error);
    if (!t.lib) return t;
    bool all = true;
    auto take = [&](auto& fn, const char* name) { all = take_symbol(*t.lib, fn, name) && all; };
    take(t.call, "sd_bus_call");
    take(t.error_free, "sd_bus_error_free");
    take(t.flush_close_unref, "sd_bus_flush_close_unref");
    take(t.message_append, "sd_bus_message_append");
    take(t.message_enter_container, "sd_bus_message_enter_container");
    take(t.message_exit_container, "sd_bus_message_exit_container");
    take(t.message_new_method_call, "sd_bus_message_new_method_call");
    take(t.message_peek_type, "sd_bus_message_peek_type");
    take(t.message_read, "sd_bus_message_read");
    take(t.message_read_strv, "sd_bus_message_read_strv");
    take(t.message_skip, "sd_bus_message_skip");
    take(t.message_unref, "sd_bus_message_unref");
    take(t.open_user, "sd_bus_open_user");
    return all ? std::move(t) : Libsystemd{};
  }();
  return table;
}

constexpr uint64_t CALL_LIMIT_USEC = 300 * 1000;
constexpr const char* PREFIX = "org.mpris.MediaPlayer2.";

struct BusMessage {
  sd_bus_message* m = nullptr;
  ~BusMessage() {
    if (m) sd().message_unref(m);
  }
};

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd().error_free(&e); }
};

struct PlayerState {
  std::string status;  // "Playing", "Paused", "Stopped"
  std::string title;
  std::string artist;  // the artists joined with ", "
};

// Reads the variant the message is positioned at: `out` gets its text when it holds one,
// anything else is skipped. False when the message cannot be read on.
bool read_text_variant(sd_bus_message* m, std::string* out) {
  const char* contents = nullptr;
  if (sd().message_peek_type(m, nullptr, &contents) < 0 || !contents) return false;
  if (std::string(contents) == "s") {
    const char* s = nullptr;
    if (sd().message_read(m, "v", "s", &s) < 0) return false;
    *out = s ? s : "";
    return true;
  }
  return sd().message_skip(m, "v") >= 0;
}

// xesam:artist is an array of texts; some players send one text.
bool read_artist_variant(sd_bus_message* m, std::string* out) {
  const char* contents = nullptr;
  if (sd().message_peek_type(m, nullptr, &contents) < 0 || !contents) return false;
  if (std::string(contents) != "as") return read_text_variant(m, out);
  if (sd().message_enter_container(m, 'v', "as") < 0) return false;
  char** list = nullptr;
  if (sd().message_read_strv(m, &list) < 0) return false;
  std::string joined;
  for (char** p = list; p && *p; ++p) {
    if (!joined.empty()) joined += ", ";
    joined += *p;
    free(*p);
  }
  free(list);
  *out = joined;
  return sd().message_exit_container(m) >= 0;
}

bool read_metadata(sd_bus_message* m, PlayerState* st) {
  if (sd().message_enter_container(m, 'v', "a{sv}") < 0) return false;
  if (sd().message_enter_container(m, 'a', "{sv}") < 0) return false;
  while (sd().message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd().message_read(m, "s", &key) < 0) return false;
    const std::string k = key ? key : "";
    bool ok = true;
    if (k == "xesam:title") {
      ok = read_text_variant(m, &st->title);
    } else if (k == "xesam:artist") {
      ok = read_artist_variant(m, &st->artist);
    } else {
      ok = sd().message_skip(m, "v") >= 0;
    }
    if (!ok || sd().message_exit_container(m) < 0) return false;
  }
  return sd().message_exit_container(m) >= 0 && sd().message_exit_container(m) >= 0;
}

class MprisSessions final : public MediaSessions {
 public:
  ~MprisSessions() override { close(); }

  MediaInfo current() override {
    if (!open()) return {};
    std::vector<std::string> names;
    if (!list_players(&names)) {
      close();  // the bus went away or broke; reopen next time
      return {};
    }
    ++pass_;
    std::map<std::string, PlayerState> states;
    for (const std::string& name : names) {
      PlayerState st;
      if (!read_player(name, &st)) continue;
      auto& seen = seen_[name];
      if (st.status == "Playing") {
        if (seen.last_playing != pass_ - 1) seen.started = pass_;
        seen.last_playing = pass_;
      }
      states.emplace(name, std::move(st));
    }
    // Forget players that left the bus.
    for (auto it = seen_.begin(); it != seen_.end();) {
      it = states.count(it->first) ? std::next(it) : seen_.erase(it);
    }
    const std::string chosen = choose(states);
    if (chosen.empty()) return {};
    const PlayerState& st = states[chosen];
    MediaInfo info;
    info.artist = st.artist;
    info.title = st.title;
    info.source = desktop_entry(chosen);
    if (info.source.empty()) info.source = chosen;
    return info;
  }

 private:
  struct Seen {
    uint64_t started = 0;       // pass in which it last began playing
    uint64_t last_playing = 0;  // last pass in which it was playing
  };

  bool open() {
    if (bus_) return true;
    if (!sd().lib || sd().open_user(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    return true;
  }
  void close() {
    if (bus_) sd().flush_close_unref(bus_);
    bus_ = nullptr;
  }

  bool call(const char* dest, const char* path, const char* iface, const char* member,
            BusMessage* reply, const char* types, const char* a, const char* b) {
    BusMessage msg;
    if (sd().message_new_method_call(bus_, &msg.m, dest, path, iface, member) < 0) return false;
    if (types && sd().message_append(msg.m, types, a, b) < 0) return false;
    BusError err;
    return sd().call(bus_, msg.m, CALL_LIMIT_USEC, &err.e, &reply->m) >= 0;
  }

  bool list_players(std::vector<std::string>* names) {
    BusMessage reply;
    if (!call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
              &reply, nullptr, nullptr, nullptr)) {
      return false;
    }
    char** list = nullptr;
    if (sd().message_read_strv(reply.m, &list) < 0) return false;
    for (char** p = list; p && *p; ++p) {
      if (std::string(*p).rfind(PREFIX, 0) == 0) names->push_back(*p);
      free(*p);
    }
    free(list);
    std::sort(names->begin(), names->end());
    return true;
  }

  bool read_player(const std::string& name, PlayerState* st) {
    BusMessage reply;
    if (!call(name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "GetAll",
              &reply, "s", "org.mpris.MediaPlayer2.Player", nullptr)) {
      return false;
    }
    sd_bus_message* m = reply.m;
    if (sd().message_enter_container(m, 'a', "{sv}") < 0) return false;
    while (sd().message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd().message_read(m, "s", &key) < 0) return false;
      const std::string k = key ? key : "";
      bool ok = true;
      if (k == "PlaybackStatus") {
        ok = read_text_variant(m, &st->status);
      } else if (k == "Metadata") {
        ok = read_metadata(m, st);
      } else {
        ok = sd().message_skip(m, "v") >= 0;
      }
      if (!ok || sd().message_exit_container(m) < 0) return false;
    }
    return true;
  }

  std::string desktop_entry(const std::string& name) {
    BusMessage reply;
    if (!call(name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
              &reply, "ss", "org.mpris.MediaPlayer2", "DesktopEntry")) {
      return {};
    }
    std::string entry;
    read_text_variant(reply.m, &entry);
    return entry;
  }

  std::string choose(const std::map<std::string, PlayerState>& states) const {
    std::string best;
    uint64_t best_key = 0;
    // Playing now: the one that started last.
    for (const auto& [name, st] : states) {
      if (st.status != "Playing") continue;
      const uint64_t key = seen_.at(name).started;
      if (best.empty() || key > best_key) best = name, best_key = key;
    }
    if (!best.empty()) return best;
    // Otherwise: the one that played most recently.
    for (const auto& [name, seen] : seen_) {
      if (seen.last_playing == 0) continue;
      if (best.empty() || seen.last_playing > best_key) best = name, best_key = seen.last_playing;
    }
    if (!best.empty()) return best;
    // Otherwise: an item paused since before we first looked.
    for (const auto& [name, st] : states) {
      if (st.status == "Paused") return name;
    }
    return best;
  }

  sd_bus* bus_ = nullptr;
  uint64_t pass_ = 0;
  std::map<std::string, Seen> seen_;
};

}  // namespace

std::unique_ptr<MediaSessions> make_media_sessions() { return std::make_unique<MprisSessions>(); }

}  // namespace tavro::platform
