// The table of face rules: which image, colour and text each action type gets, which live
// values they follow, and how text is brought to what the deck's font draws. The table is
// web/static/js/face_rules.json, which the page's preview (faces.js) reads too; the build
// puts its text into the program, so nothing is read from disk when a face is drawn.
//
// Thread contract: face_rules() parses the table once, on its first call (thread-safe static
// initialisation); the result is immutable and may be read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state.h"

namespace tavro {

struct FaceRules {
  std::string default_color;             // of a face whose record has no colour
  std::string blank_color;               // of an empty slot
  std::string alert_color;               // of a Discord button while muted or deafened
  std::vector<std::string> live_fields;  // the deck state fields the rules may name
  std::map<std::string, std::string, std::less<>> images;  // type -> its fixed image
  struct Switch {
    std::vector<std::string> when;  // live fields; "on" while any is true
    std::string on, off;
  };
  std::map<std::string, Switch, std::less<>> switch_images;
  struct Sources {
    std::vector<std::string> types;
    std::vector<std::string> fields;                         // searched, in lower case
    std::vector<std::pair<std::string, std::string>> names;  // name -> image, first found wins
    std::string otherwise;
  } source_images;
  std::map<std::string, std::vector<std::string>, std::less<>> alert_colors;  // type -> fields
  // type -> text with {cpu}, {ram}, {temp}, {time} and {media} in it
  std::map<std::string, std::string, std::less<>> live_texts;
  std::string missing_value;               // for a live value that is not known
  std::vector<std::string> overlay_types;  // computed text shows even over an image
  std::vector<std::string> idle_songs;     // no media text while the song is one of these
  size_t media_part_length = 0;
  std::string temp_remove, temp_unknown, temp_shown_unknown;
  size_t image_id_length = 0;
  std::map<char32_t, std::string> spelled_letters;
  std::vector<std::pair<char32_t, char32_t>> decoration;  // inclusive ranges

  bool is_overlay_type(std::string_view type) const;
  // The live fields a face of `type` reads: its switch, its alert colour, its source image
  // and the values its live text fills in ({media} reads the song and the artist).
  std::vector<std::string> fields_read_by(std::string_view type) const;
  bool is_decoration(char32_t cp) const;
};

// The table built into the program. Throws std::runtime_error naming the fault when the
// built-in text is not a whole table (a broken face_rules.json; the face tests catch it).
const FaceRules& face_rules();

// Parses a table's JSON text (face_rules() with the built-in text).
FaceRules parse_face_rules(std::string_view json_text);

// The deck state fields the rules read, by their field names.
Json face_live_values(const StateFields& f);

}  // namespace tavro
