/*
 * Turns the built-in JSON table into a FaceRules value and answers questions about it.
 * parse_face_rules fetches the table's named members through `member`, which throws when one is
 * missing or of the wrong kind, so a faulty table ends in an exception and not in a half-filled
 * result. face_rules() keeps the one parsed copy, and fields_read_by tells which state fields a
 * type of face depends on. face_live_values supplies the values of such fields from the state.
 */
#include "device/face_rules.h"

#include <algorithm>
#include <stdexcept>

namespace tavro {
namespace {

constexpr char RULES_TEXT[] = {
#include "device/face_rules_text.inc"
};

// The member `key` of `object`, which must be there with the right kind of value.
const Json& member(const Json& object, const char* key, Json::value_t kind) {
  // find gives end() for a value that is not an object, so a rule of the wrong shape ends in this
  // error too. The returned reference points into `object`, which has to stay alive while it is
  // used.
  auto it = object.find(key);
  if (it == object.end() || it->type() != kind) {
    throw std::runtime_error(std::string("face rules: '") + key +
                             "' is missing or of the wrong kind");
  }
  return *it;
}

std::string text(const Json& object, const char* key) {
  return member(object, key, Json::value_t::string).get<std::string>();
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) {
    if (!v.is_string()) throw std::runtime_error("face rules: a list holds a non-text value");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> text_list(const Json& object, const char* key) {
  return texts(member(object, key, Json::value_t::array));
}

std::map<std::string, std::string, std::less<>> text_map(const Json& object) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [k, v] : object.items()) {
    if (!v.is_string()) throw std::runtime_error("face rules: '" + k + "' is not text");
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

size_t count(const Json& object, const char* key) {
  // The parser gives this kind only to whole numbers without a minus sign, so -1 and 2.5 are
  // refused.
  return member(object, key, Json::value_t::number_unsigned).get<size_t>();
}

// The one code point that a key of the spelled letters is.
char32_t single_code_point(const std::string& s) {
  const auto c = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte tells how long the UTF-8 sequence is, and the parser has already refused
  // malformed UTF-8. Comparing with the full size rejects longer keys, such as a letter followed
  // by a combining mark.
  const size_t n = s.empty() ? 0 : c(0) < 0x80 ? 1 : c(0) >= 0xF0 ? 4 : c(0) >= 0xE0 ? 3 : 2;
  if (n == 0 || n != s.size()) {
    throw std::runtime_error("face rules: spelled letter '" + s + "' is not one character");
  }
  char32_t cp = n == 1 ? c(0) : n == 2 ? c(0) & 0x1F : n == 3 ? c(0) & 0x0F : c(0) & 0x07;
  // Each following byte adds its low six bits. For "ä", bytes C3 A4, the first leaves 3, and (3 <<
  // 6) | 0x24 is 0xE4.
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (c(i) & 0x3F);
  return cp;
}

}  // namespace

std::vector<std::string> FaceRules::fields_read_by(std::string_view type) const {
  std::vector<std::string> out;
  // Keeps the order in which fields are first met and drops repeats, since several rules of one
  // type may name the same field.
  auto add = [&out](const std::string& field) {
    if (std::find(out.begin(), out.end(), field) == out.end()) out.push_back(field);
  };
  // The maps use std::less<>, which allows a lookup by string_view without building a string.
  if (auto it = switch_images.find(type); it != switch_images.end())
    for (const std::string& f : it->second.when) add(f);
  if (auto it = alert_colors.find(type); it != alert_colors.end())
    for (const std::string& f : it->second) add(f);
  if (std::find(source_images.types.begin(), source_images.types.end(), type) !=
      source_images.types.end())
    for (const std::string& f : source_images.fields) add(f);
  if (auto it = live_texts.find(type); it != live_texts.end()) {
    const std::string& pattern = it->second;
    // Walks the {name} placeholders: "{cpu} {media}" adds cpu, current_song and current_artist. A
    // name that is not in live_fields adds nothing, and an opening brace without a closing one
    // ends the scan.
    for (size_t open = pattern.find('{'); open != std::string::npos;
         open = pattern.find('{', open + 1)) {
      const size_t close = pattern.find('}', open);
      if (close == std::string::npos) break;
      const std::string name = pattern.substr(open + 1, close - open - 1);
      // "media" is a placeholder made of two fields, not a field itself, so it is handled before
      // the live_fields lookup.
      if (name == "media") {
        add("current_song");
        add("current_artist");
      } else if (std::find(live_fields.begin(), live_fields.end(), name) != live_fields.end()) {
        add(name);
      }
    }
  }
  return out;
}

bool FaceRules::is_overlay_type(std::string_view type) const {
  for (const std::string& t : overlay_types) {
    if (t == type) return true;
  }
  return false;
}

bool FaceRules::is_decoration(char32_t cp) const {
  for (const auto& [first, last] : decoration) {
    if (cp >= first && cp <= last) return true;
  }
  return false;
}

FaceRules parse_face_rules(std::string_view json_text) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object,
  // so it ends in the same runtime_error as any other fault.
  const Json j = Json::parse(json_text, nullptr, false);
  if (!j.is_object()) throw std::runtime_error("face rules: not a JSON object");
  using K = Json::value_t;
  FaceRules r;
  const Json& colors = member(j, "colors", K::object);
  r.default_color = text(colors, "default");
  r.blank_color = text(colors, "blank");
  r.alert_color = text(colors, "alert");
  // Only the names are kept; the values beside them are not read.
  for (const auto& item : member(j, "live_fields", K::object).items()) {
    r.live_fields.push_back(item.key());
  }
  r.images = text_map(member(j, "images", K::object));
  for (const auto& [type, rule] : member(j, "switch_images", K::object).items()) {
    r.switch_images[type] = {text_list(rule, "when"), text(rule, "on"), text(rule, "off")};
  }
  const Json& sources = member(j, "source_images", K::object);
  r.source_images.types = text_list(sources, "types");
  r.source_images.fields = text_list(sources, "fields");
  // The names are a list of pairs and not an object because their order counts: the first one
  // found wins.
  for (const Json& pair : member(sources, "names", K::array)) {
    const std::vector<std::string> p = texts(pair);
    if (p.size() != 2) throw std::runtime_error("face rules: a source name is not [name, image]");
    r.source_images.names.emplace_back(p[0], p[1]);
  }
  r.source_images.otherwise = text(sources, "otherwise");
  for (const auto& [type, fields] : member(j, "alert_colors", K::object).items()) {
    r.alert_colors[type] = texts(fields);
  }
  r.live_texts = text_map(member(j, "live_texts", K::object));
  r.missing_value = text(j, "missing_value");
  r.overlay_types = text_list(j, "overlay_types");
  const Json& media = member(j, "media_text", K::object);
  r.idle_songs = text_list(media, "idle_songs");
  r.media_part_length = count(media, "part_length");
  const Json& temp = member(j, "temperature", K::object);
  r.temp_remove = text(temp, "remove");
  r.temp_unknown = text(temp, "unknown");
  r.temp_shown_unknown = text(temp, "shown_unknown");
  r.image_id_length = count(member(j, "image_id", K::object), "max_length");
  for (const auto& [letter, spelled] : text_map(member(j, "spelled_letters", K::object))) {
    r.spelled_letters.emplace(single_code_point(letter), spelled);
  }
  for (const Json& range : member(j, "decoration", K::array)) {
    // Both ends are checked before they are converted, so a negative number cannot turn into a
    // large code point. Their order is not checked; a range whose first exceeds its last matches
    // nothing in is_decoration.
    if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
        !range[1].is_number_unsigned()) {
      throw std::runtime_error("face rules: a decoration range is not [first, last]");
    }
    r.decoration.emplace_back(range[0].get<char32_t>(), range[1].get<char32_t>());
  }
  return r;
}

const FaceRules& face_rules() {
  // If parsing throws, the static stays uninitialised, so the next call parses again and throws
  // again.
  static const FaceRules rules =
      parse_face_rules(std::string_view(RULES_TEXT, sizeof(RULES_TEXT) - 1));
  return rules;
}

// `current_song` and `current_artist` must keep the spelling that fields_read_by adds for {media}.
// A media source that is not set becomes empty text, so its key is present either way.
Json face_live_values(const StateFields& f) {
  return Json{{"current_song", f.current_song},
              {"current_artist", f.current_artist},
              {"media_source", f.media_source.value_or("")},
              {"cpu", f.cpu},
              {"ram", f.ram},
              {"temp", f.temp},
              {"sys_muted", f.sys_muted},
              {"discord_mute", f.discord_mute},
              {"discord_deafen", f.discord_deafen}};
}

}  // namespace tavro
