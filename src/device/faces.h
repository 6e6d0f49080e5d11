// Button faces: turning one button record into the one device line that draws it
// ("BTN:..." or "BTN_IMG:..."), the full redraw of the deck, and the text cleaner used for
// media titles.
//
// Thread contract: every function may be called from any thread. They read the deck state
// one access at a time and only queue lines (send_to_arduino, priority 1); no lock is held
// while they sleep. Two overlapping redraws may interleave their lines.
#pragma once

#include <string>
#include <string_view>

#include "core/runtime.h"

namespace tavro {

// The four types whose computed text shows even over an image.
constexpr const char* OVERLAY_TYPES[] = {"stats", "weather", "clock", "spotify"};

// Diacritics stripped (NFKD, combining characters dropped). Null, "", 0, false and empty
// containers give "", any other non-text value its JSON form.
std::string clean_text(const Json& value);

// The face image of a record: its own `image`, else the type's default image (some chosen
// by the deck state), else "".
std::string resolve_image_for_button(Runtime& rt, const Json& record);

// The line that draws `record` in `slot` (without queueing it).
std::string face_line(Runtime& rt, int slot, const Json& record);

// Queues the line for one slot.
void update_item_on_deck(Runtime& rt, int slot, const Json& record);
void update_item_on_deck(Runtime& rt, int slot, const RecordPtr& record);
// `slot_key` must be a whole number in decimal ("7", " 7", "+7"); anything else throws
// std::invalid_argument before anything is queued.
void update_item_on_deck(Runtime& rt, std::string_view slot_key, const RecordPtr& record);

// Parses a slot key as a whole decimal number; throws std::invalid_argument otherwise.
int slot_number(std::string_view slot_key);

// Discards waiting image requests, queues "CLR", then one line per slot 0..14 of the
// current page (a blank face for a missing slot key). Takes about 0.18 s (its pauses).
void force_redraw_deck(Runtime& rt);

}  // namespace tavro
