// Button faces: turning one button record into the one device line that draws it
// ("BTN:..." or "BTN_IMG:...") and the text cleaners used for titles and
// media texts. Which image, colour and text each type gets is the table of face_rules.h.
// Queueing faces is the deck's (device/deck.h).
//
// Thread contract: every function may be called from any thread; they read the deck state
// one access at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"

namespace tavro {

// Diacritics stripped (NFKD, combining characters dropped). Null, "", 0, false and empty
// containers give "", any other non-text value its JSON form.
std::string clean_text(const Json& value);

// The text as the deck's font can draw it (printable ASCII): diacritics stripped, a few
// letters without a decomposition spelled out (ß -> SS, Ł -> L, ...), emoji and pictographs
// left out, each run of other characters (other scripts) shown as one "?", line ends and the
// field separator "," replaced by a space. Letters are not upper-cased here.
std::string deck_text(std::string_view utf8);

// A colour as the faces accept it: six hexadecimal digits after every "#" is removed and
// surrounding white space trimmed. nullopt for anything else.
std::optional<std::string> face_color(const Json& value);

// True when a face image name gives an id (the name up to its first ".", cut to 16
// characters) made only of letters, digits, "_" and "-", the names the deck can store.
bool is_face_image_name(std::string_view file_name);
std::string face_image_id(std::string_view file_name);

// The face image of a record: its own `image`, else the type's default image (some chosen
// by the deck state), else "".
std::string resolve_image_for_button(Runtime& rt, const Json& record);

// The line that draws `record` in `slot` (without queueing it), with the deck state's live
// values, or with `live` (face_live_values: deck state field names) given.
std::string face_line(Runtime& rt, int slot, const Json& record);
std::string face_line(int slot, const Json& record, const Json& live);

// Parses a slot key as a whole decimal number; throws std::invalid_argument otherwise.
int slot_number(std::string_view slot_key);

}  // namespace tavro
