/*
 * Turns a button record and the live deck values into one line of text: BTN with a colour and a
 * text, or BTN_IMG with an image id as well. The image is settled first, from the record or from
 * the rules for its type, then the colour, then the text, which passes through deck_text so that a
 * comma or line end in a title cannot split the fields. The Runtime overloads fetch the live
 * values and hand them on; the face_line that takes `live` holds the logic. No state is kept
 * between calls: tables come from face_rules(), and only {time} reads the clock.
 */
#include "device/faces.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "base/text.h"
#include "core/log.h"
#include "device/face_rules.h"
#include "platform/local_time.h"
#include "platform/unicode.h"

namespace tavro {
namespace {

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string remove_char(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != drop) out.push_back(c);
  }
  return out;
}

std::string remove_all(std::string s, std::string_view drop) {
  // An empty text is found at every position and erasing it removes nothing, so the loop below
  // would never end.
  if (drop.empty()) return s;
  // The search goes on from the cut, not from the start, so a match that forms across the cut
  // stays: taking "ab" out of "aabb" leaves "ab".
  for (size_t at = s.find(drop); at != std::string::npos; at = s.find(drop, at)) {
    s.erase(at, drop.size());
  }
  return s;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    // Steps over the first byte and then over the continuation bytes (10xxxxxx), so a cut never
    // splits a character. With n = 1, the bytes C3 A9 31 give i = 2 and both bytes of the first
    // character are kept.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Gives "" both for a record that is not an object and for a missing field, so callers can pass
// any JSON and need only test for empty.
std::string field_text(const Json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  return it == record.end() ? std::string() : json_text(*it);
}

std::string local_hh_mm() {
  const std::tm tm = platform::local_time_now();
  char buf[16] = {};
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// True when any of the named live values is true.
bool any_on(const Json& live, const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    auto it = live.find(f);
    // The type is tested before get<bool>(), which throws on other types. A live 1 or "true"
    // therefore counts as off.
    if (it != live.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

std::string live_field(const Json& live, const std::string& name) {
  auto it = live.find(name);
  return it == live.end() ? std::string() : json_text(*it);
}

// The song and the artist, each cleaned, without spaces and cut short; none while idle.
std::string media_text(const FaceRules& rules, const Json& live) {
  // The idle names are compared with the raw song, before any cleaning, and must match it exactly.
  // An idle song hides the artist too.
  const std::string song = live_field(live, "current_song");
  for (const std::string& idle : rules.idle_songs) {
    if (song == idle) return {};
  }
  // Spaces go before the cut, so the limit counts only characters that are shown: with a limit of
  // 5, "Blue Sky" becomes "BlueSky" and then "BlueS".
  auto part = [&](const std::string& value) {
    return first_chars(remove_char(clean_text(Json(value)), ' '), rules.media_part_length);
  };
  // The trim removes the joining space when the song or the artist is empty.
  return trim(platform::to_upper(part(song) + " " + part(live_field(live, "current_artist"))));
}

std::string temperature_text(const FaceRules& rules, const Json& live) {
  auto it = live.find("temp");
  std::string value = it == live.end() || it->is_null() ? rules.temp_unknown : json_text(*it);
  value = remove_all(std::move(value), rules.temp_remove);
  // The comparison comes after the removal, so temp_unknown must not itself contain temp_remove or
  // it would no longer be recognised. A live value that equals temp_unknown is replaced in the
  // same way.
  return value == rules.temp_unknown ? rules.temp_shown_unknown : value;
}

// A live text of the rules with its {names} filled in.
std::string fill_live_text(const FaceRules& rules, std::string_view pattern, const Json& live) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    const size_t open = pattern.find('{', i);
    // Without a "{" the close position is npos as well, so the one test below covers both a
    // missing "{" and a missing "}"; the rest is then copied as it stands.
    const size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    if (close == std::string_view::npos) {
      out += pattern.substr(i);
      break;
    }
    out += pattern.substr(i, open - i);
    // For "T {temp}!" open is 2 and close is 7, so the name is the 4 characters from 3, and the
    // scan goes on at 8 with "!".
    const std::string name(pattern.substr(open + 1, close - open - 1));
    // The three computed names are tested before the live values, so a live field called "time" or
    // "media" cannot be reached from a pattern.
    if (name == "time") {
      out += local_hh_mm();
    } else if (name == "media") {
      out += media_text(rules, live);
    } else if (name == "temp") {
      out += temperature_text(rules, live);
    } else {
      auto it = live.find(name);
      out += it == live.end() || it->is_null() ? rules.missing_value : json_text(*it);
    }
    // Only the pattern is scanned, never the output, so braces inside a live value are shown and
    // not filled in again.
    i = close + 1;
  }
  return out;
}

// The image a record's type gives, following the live values.
std::string type_image(const FaceRules& rules, const std::string& type, const Json& live) {
  // The tables are asked in a fixed order: source images, switch images, plain images. The first
  // one that knows the type decides, and a type in none of them gives "".
  const FaceRules::Sources& sources = rules.source_images;
  for (const std::string& t : sources.types) {
    if (t != type) continue;
    std::vector<std::string> hay;
    for (const std::string& f : sources.fields)
      hay.push_back(platform::to_lower(live_field(live, f)));
    // Names are the outer loop, so their order sets the priority: an earlier name found in the
    // last field beats a later name found in the first. The field texts are lower-cased but the
    // names are not, so a name with a capital ASCII letter would never match.
    for (const auto& [name, file] : sources.names) {
      for (const std::string& h : hay) {
        if (contains(h, name)) return file;
      }
    }
    return sources.otherwise;
  }
  if (auto it = rules.switch_images.find(type); it != rules.switch_images.end()) {
    const bool on = any_on(live, it->second.when);
    const std::string& file = on ? it->second.on : it->second.off;
    if (type == "sys_mute") {
      log_line(std::string("DEBUG: resolve_image_for_button sys_mute (state=") +
               (on ? "True" : "False") + ") -> " + file);
    }
    return file;
  }
  if (auto it = rules.images.find(type); it != rules.images.end()) {
    log_line("DEBUG: resolve_image_for_button default for " + type + " -> " + it->second);
    return it->second;
  }
  return {};
}

std::string resolve_image(const Json& record, const Json& live) {
  // The record's own image is returned without a check of its name; face_line does that check
  // itself.
  std::string image = field_text(record, "image");
  if (!image.empty()) return image;
  return type_image(face_rules(), field_text(record, "type"), live);
}

// Plain ASCII ranges do not depend on the locale, and they refuse each byte of a multi-byte UTF-8
// character.
bool is_image_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string deck_text(std::string_view utf8) {
  const FaceRules& rules = face_rules();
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
    // Tested before the printable range, because "," lies inside it and would otherwise pass
    // through as a field separator.
    if (cp == '\r' || cp == '\n' || cp == ',' || cp == '\t') {
      out.push_back(' ');
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (auto spelled = rules.spelled_letters.find(cp);
               spelled != rules.spelled_letters.end()) {
      // The spelled letters are looked up before the decoration test, so an entry in that table
      // wins over leaving the character out.
      out += spelled->second;
    } else if (cp < 0x20 || cp == 0x7F || rules.is_decoration(cp) || cp == 0xA0) {
      if (cp == 0xA0) out.push_back(' ');
      continue;  // neither ends nor starts a "?" run
    } else {
      if (!in_unknown) out.push_back('?');
      in_unknown = true;
      continue;
    }
    // Reached only after something known was written, so an unknown letter, "a" and another
    // unknown letter give "?a?", while two unknown letters with a 0x7F between them give a single
    // "?".
    in_unknown = false;
  }
  return out;
}

std::optional<std::string> face_color(const Json& value) {
  // A JSON number such as 112233 is refused, although its digits would make a colour.
  if (!value.is_string()) return std::nullopt;
  const std::string c = trim(remove_char(value.get<std::string>(), '#'));
  if (c.size() != 6) return std::nullopt;
  for (char ch : c) {
    // isxdigit is undefined for negative values, which a plain char can hold for bytes above 0x7F;
    // hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return c;
}

std::string face_image_id(std::string_view file_name) {
  // Without a "." find gives npos and the whole name is used. "a.b.png" gives "a" and ".png" gives
  // "". Names that differ only after the dot or the cut share one id.
  return first_chars(file_name.substr(0, file_name.find('.')), face_rules().image_id_length);
}

bool is_face_image_name(std::string_view file_name) {
  // Only the id is examined; what follows the first dot or the cut may hold any character.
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
  // Returns before the deck state is read when the record names its own image.
  if (!field_text(record, "image").empty()) return field_text(record, "image");
  return resolve_image(record, face_live_values(rt.state.fields()));
}

std::string face_line(Runtime& rt, int slot, const Json& record) {
  return face_line(slot, record, face_live_values(rt.state.fields()));
}

std::string face_line(int slot, const Json& record, const Json& live) {
  const FaceRules& rules = face_rules();
  const std::string slot_text = std::to_string(slot);
  const std::string type = field_text(record, "type");
  std::string image = resolve_image(record, live);
  if (!image.empty() && !is_face_image_name(image)) {
    // An id the deck cannot store as a file name: the face falls back to the type's own.
    log_line("DEBUG Warning: image '" + image + "' of slot " + slot_text +
             " is not a face image name; drawn without it");
    // The type's image is taken without another check, so the rule tables must hold names that
    // is_face_image_name accepts.
    image = type_image(rules, type, live);
  }
  // Without a type and an image the slot is drawn blank, and the record's title and colour are
  // ignored.
  if (type.empty() && image.empty()) return "BTN:" + slot_text + "," + rules.blank_color + ", ";

  // Only a colour the faces accept reaches the line: anything else (a comma or a line end
  // would shift or end the deck's fields) draws with the default colour.
  std::string color = rules.default_color;
  if (record.is_object()) {
    auto it = record.find("color");
    if (it != record.end() && !it->is_null()) {
      if (auto c = face_color(*it)) {
        color = *c;
      } else {
        // The replace handler matters: by default dump throws on invalid UTF-8, and a bad colour
        // value would then stop the face from being drawn.
        log_line("DEBUG Warning: colour " +
                 it->dump(-1, ' ', false, Json::error_handler_t::replace) + " of slot " +
                 slot_text + " is not a colour; drawn as " + rules.default_color);
      }
    }
  }
  // Comes after the record's own colour, so an active alert overrides it.
  if (auto it = rules.alert_colors.find(type); it != rules.alert_colors.end()) {
    if (any_on(live, it->second)) color = rules.alert_color;
  }

  std::string text = platform::to_upper(field_text(record, "title"));
  if (auto it = rules.live_texts.find(type); it != rules.live_texts.end()) {
    // The live text takes the place of the title; it is not added to it.
    text = fill_live_text(rules, it->second, live);
  }
  // What the deck's font draws, on one line of the line protocol.
  text = platform::to_upper(deck_text(text));

  if (!image.empty()) {
    const std::string image_id = face_image_id(image);
    // Types that are not overlay types lose their title here: slot 3 with image "mic.png" ends in
    // ",mic, ".
    std::string line_text = rules.is_overlay_type(type) ? text : " ";
    if (text::is_blank(line_text)) line_text = " ";
    return "BTN_IMG:" + slot_text + "," + color + "," + image_id + "," + line_text;
  }
  // A single space keeps the last field from being empty. Slot 3 with colour "#FF0000", title
  // "Play" and no image, alert or live text gives "BTN:3,FF0000,PLAY".
  if (text::is_blank(text)) text = " ";
  return "BTN:" + slot_text + "," + color + "," + text;
}

int slot_number(std::string_view slot_key) {
  // The range is symmetric: -2147483648 is refused like 2147483648.
  const text::Parsed<int> v = text::parse_int<int>(slot_key, text::kLenient);
  if (!v || *v == std::numeric_limits<int>::min()) {
    throw std::invalid_argument("slot is not a number: '" + std::string(slot_key) + "'");
  }
  // Whether the deck has such a slot is not checked here; that is left to the caller.
  return *v;
}

}  // namespace tavro
