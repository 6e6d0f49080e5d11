#include "device/faces.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "platform/local_time.h"
#include "platform/unicode.h"

namespace tavro {
namespace {

constexpr const char* DEFAULT_COLOR = "141b29";
constexpr const char* ALERT_COLOR = "e81123";

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string remove_char(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != drop) out.push_back(c);
  }
  return out;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string field_text(const Json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it == record.end() ? std::string() : json_text(*it);
}

bool is_overlay_type(std::string_view type) {
  for (const char* t : OVERLAY_TYPES) {
    if (type == t) return true;
  }
  return false;
}

const char* default_image(std::string_view type) {
  static constexpr std::pair<const char*, const char*> table[] = {
      {"spot_next", "def_next.png"},
      {"spot_prev", "def_prev.png"},
      {"media", "def_play.png"},
      {"sys_vol_up", "def_volup.png"},
      {"sys_vol_down", "def_voldown.png"},
      {"sys_sleep", "def_sleep.png"},
      {"sys_discord_leave", "def_discord_leave.png"},
      {"folder", "def_folder.png"},
      {"back", "def_back.png"},
      {"url", "def_web.png"},
      {"open", "def_app.png"},
      {"soundboard", "def_soundboard.png"},
      {"multi", "def_action.png"},
      {"hotkey", "def_key.png"},
  };
  for (const auto& [t, file] : table) {
    if (type == t) return file;
  }
  return nullptr;
}

std::string local_hh_mm() {
  const std::tm tm = platform::local_time_now();
  char buf[16] = {};
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// One part of the media text: cleaned, spaces removed, cut to 8 characters.
std::string media_part(const std::string& value) {
  return first_chars(remove_char(clean_text(Json(value)), ' '), 8);
}

// Latin letters that NFKD leaves alone, spelled in ASCII.
const char* spelled_letter(char32_t cp) {
  switch (cp) {
    case U'ß':
      return "ss";
    case U'ẞ':
      return "SS";
    case U'ł':
      return "l";
    case U'Ł':
      return "L";
    case U'đ':
      return "d";
    case U'Đ':
      return "D";
    case U'ø':
      return "o";
    case U'Ø':
      return "O";
    case U'æ':
      return "ae";
    case U'Æ':
      return "AE";
    case U'œ':
      return "oe";
    case U'Œ':
      return "OE";
    case U'þ':
      return "th";
    case U'Þ':
      return "TH";
    case U'ı':
      return "i";
    case U'‘':
    case U'’':
      return "'";
    case U'“':
    case U'”':
      return "\"";
    case U'–':
    case U'—':
      return "-";
    default:
      return nullptr;
  }
}

// Emoji, pictographs, arrows, dingbats, their joiners and variation selectors: decoration
// that is left out rather than shown as "?".
bool is_decoration(char32_t cp) {
  return (cp >= 0x2000 && cp <= 0x2BFF) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0xE0000 && cp <= 0xE007F) || cp == 0x200D ||
         cp == 0x20E3 || cp == 0x3030 || cp == 0x303D || cp == 0x3297 || cp == 0x3299;
}

bool is_image_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string deck_text(std::string_view utf8) {
  const std::string clean = platform::strip_diacritics(utf8);
  std::string out;
  out.reserve(clean.size());
  bool in_unknown = false;  // inside a run already shown as "?"
  for (size_t i = 0; i < clean.size();) {
    const text::Utf8Char ch = text::decode_utf8(std::string_view(clean).substr(i));
    if (ch.length == 0) {  // none: strip_diacritics has dropped invalid bytes
      ++i;
      continue;
    }
    i += ch.length;
    const char32_t cp = ch.code_point;
    if (cp == '\r' || cp == '\n' || cp == ',' || cp == '\t') {
      out.push_back(' ');
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (const char* spelled = spelled_letter(cp)) {
      out += spelled;
    } else if (cp < 0x20 || cp == 0x7F || is_decoration(cp) || cp == 0xA0) {
      if (cp == 0xA0) out.push_back(' ');
      continue;  // neither ends nor starts a "?" run
    } else {
      if (!in_unknown) out.push_back('?');
      in_unknown = true;
      continue;
    }
    in_unknown = false;
  }
  return out;
}

std::optional<std::string> face_color(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string c = trim(remove_char(value.get<std::string>(), '#'));
  if (c.size() != 6) return std::nullopt;
  for (char ch : c) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return c;
}

std::string face_image_id(std::string_view file_name) {
  return first_chars(file_name.substr(0, file_name.find('.')), 16);
}

bool is_face_image_name(std::string_view file_name) {
  const std::string id = face_image_id(file_name);
  if (id.empty()) return false;
  for (char c : id) {
    if (!is_image_id_char(c)) return false;
  }
  return true;
}

std::string clean_text(const Json& value) {
  if (json_empty(value)) return {};
  return platform::strip_diacritics(json_text(value));
}

std::string resolve_image_for_button(Runtime& rt, const Json& record) {
  std::string image = field_text(record, "image");
  if (!image.empty()) return image;
  const std::string type = field_text(record, "type");
  if (type == "spot_play") {
    const StateFields f = rt.state.fields();
    const std::string source = platform::to_lower(f.media_source.value_or(""));
    const std::string artist = platform::to_lower(f.current_artist);
    const std::string song = platform::to_lower(f.current_song);
    auto any = [&](std::string_view word) {
      return contains(source, word) || contains(song, word) || contains(artist, word);
    };
    if (any("spotify")) return "def_spotify.png";
    if (any("youtube")) return "def_youtube.png";
    if (any("twitch")) return "def_twitch.png";
    if (any("kick")) return "def_kick.png";
    return "def_play.png";
  }
  if (type == "sys_discord_mute") {
    const bool on =
        rt.state.get(&StateFields::discord_mute) || rt.state.get(&StateFields::discord_deafen);
    return on ? "def_discord_mute.png" : "def_discord_unmute.png";
  }
  if (type == "sys_discord_deaf") {
    return rt.state.get(&StateFields::discord_deafen) ? "def_discord_deaf.png"
                                                      : "def_discord_undeaf.png";
  }
  if (type == "sys_mute") {
    const bool muted = rt.state.get(&StateFields::sys_muted);
    std::string file = muted ? "def_mute_v4.png" : "def_unmute_v4.png";
    log_line(std::string("DEBUG: resolve_image_for_button sys_mute (state=") +
             (muted ? "True" : "False") + ") -> " + file);
    return file;
  }
  if (const char* file = default_image(type)) {
    log_line("DEBUG: resolve_image_for_button default for " + type + " -> " + file);
    return file;
  }
  return {};
}

std::string face_line(Runtime& rt, int slot, const Json& record) {
  const std::string slot_text = std::to_string(slot);
  const std::string type = field_text(record, "type");
  std::string image = resolve_image_for_button(rt, record);
  if (!image.empty() && !is_face_image_name(image)) {
    // An id the deck cannot store as a file name: the face falls back to the type's own.
    log_line("DEBUG Warning: image '" + image + "' of slot " + slot_text +
             " is not a face image name; drawn without it");
    Json without = record;
    without.erase("image");
    image = resolve_image_for_button(rt, without);
  }
  if (type.empty() && image.empty()) return "BTN:" + slot_text + ",000000, ";

  // Only a colour the faces accept reaches the line: anything else (a comma or a line end
  // would shift or end the deck's fields) draws with the default colour.
  std::string color = DEFAULT_COLOR;
  if (record.is_object()) {
    auto it = record.find("color");
    if (it != record.end() && !it->is_null()) {
      if (auto c = face_color(*it)) {
        color = *c;
      } else {
        log_line("DEBUG Warning: colour " +
                 it->dump(-1, ' ', false, Json::error_handler_t::replace) + " of slot " +
                 slot_text + " is not a colour; drawn as " + DEFAULT_COLOR);
      }
    }
  }

  std::string text = platform::to_upper(field_text(record, "title"));
  if (type == "spotify") {
    const std::string song = rt.state.get(&StateFields::current_song);
    if (song == "Spotify" || song == "Not Playing" || song.empty()) {
      text.clear();
    } else {
      const std::string artist = rt.state.get(&StateFields::current_artist);
      text = trim(platform::to_upper(media_part(song) + " " + media_part(artist)));
    }
  } else if (type == "stats") {
    text = "CPU:" + std::to_string(rt.state.get(&StateFields::cpu)) +
           "% RAM:" + std::to_string(rt.state.get(&StateFields::ram)) + "%";
  } else if (type == "weather") {
    std::string value = remove_char(rt.state.get(&StateFields::temp), 'C');
    if (value == "?") value = "--";
    text = "TEMP: " + value + "C";
  } else if (type == "clock") {
    text = local_hh_mm();
  } else if (type == "sys_discord_mute") {
    if (rt.state.get(&StateFields::discord_mute) || rt.state.get(&StateFields::discord_deafen)) {
      color = ALERT_COLOR;
    }
  } else if (type == "sys_discord_deaf") {
    if (rt.state.get(&StateFields::discord_deafen)) color = ALERT_COLOR;
  }
  // What the deck's font draws, on one line of the line protocol.
  text = platform::to_upper(deck_text(text));

  if (!image.empty()) {
    const std::string image_id = face_image_id(image);
    std::string line_text = is_overlay_type(type) ? text : " ";
    if (text::is_blank(line_text)) line_text = " ";
    return "BTN_IMG:" + slot_text + "," + color + "," + image_id + "," + line_text;
  }
  if (text::is_blank(text)) text = " ";
  return "BTN:" + slot_text + "," + color + "," + text;
}

void update_item_on_deck(Runtime& rt, int slot, const Json& record) {
  rt.send_to_arduino(face_line(rt, slot, record), 1);
}

void update_item_on_deck(Runtime& rt, int slot, const RecordPtr& record) {
  update_item_on_deck(rt, slot, rt.state.record_json(record));
}

void update_item_on_deck(Runtime& rt, std::string_view slot_key, const RecordPtr& record) {
  update_item_on_deck(rt, slot_number(slot_key), record);
}

int slot_number(std::string_view slot_key) {
  // The range is symmetric: -2147483648 is refused like 2147483648.
  const text::Parsed<int> v = text::parse_int<int>(slot_key, text::kLenient);
  if (!v || *v == std::numeric_limits<int>::min()) {
    throw std::invalid_argument("slot is not a number: '" + std::string(slot_key) + "'");
  }
  return *v;
}

void force_redraw_deck(Runtime& rt) {
  rt.image_upload_queue.clear();
  rt.send_to_arduino("CLR", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Json grid = rt.state.grid_json(rt.get_current_grid());
  log_line("DEBUG GRID AT REDRAW: " + grid.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    auto it = grid.find(std::to_string(slot));
    if (it != grid.end()) {
      update_item_on_deck(rt, slot, *it);
    } else {
      rt.send_to_arduino("BTN:" + std::to_string(slot) + ",000000, ", 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tavro
