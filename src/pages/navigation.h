// Pages and navigation: switch_to_page, through which every page change happens, the
// page history (state.page_stack) that Back returns through, and the two navigation
// action types, folder and back.
//
// Thread contract: switch_to_page may be called from any thread; it blocks for the deck's
// redraw (about 0.2 s) and emits page_changed afterwards. Switches from different threads
// are not serialised with each other. run_folder and run_back are called by
// execute_action with rt.page_transition_lock held for the whole transition.
#pragma once

#include <optional>
#include <string>

#include "core/runtime.h"
#include "device/deck.h"

namespace tavro {

// True when `page_id` is, or has become, the current page; false when no such page exists.
// With `is_manual` the smart profiles keep off for 5 s; with `use_stack` the current page
// is pushed onto the history, otherwise the history is emptied. The deck is redrawn.
bool switch_to_page(Deck& deck, const std::string& page_id, bool use_stack = true,
                    bool is_manual = true);

// Folder: opens the page that the record's value names; an empty value first creates a
// new page and stores its id in the record. With `btn_id` the target page gets a Back
// record in that slot when the slot holds no typed record.
void run_folder(Deck& deck, const RecordPtr& record, const std::optional<std::string>& btn_id);

// Back: returns to the top of the history (or "home" when it is empty) and empties it.
void run_back(Deck& deck);

// The first `n` (at most 32) lower-case hex digits of a new random version-4 UUID.
std::string random_hex(size_t n);

// "folder_" and 6 random hex digits.
std::string new_folder_page_id();

// The Back record that a folder places on its page: type back, color #1e1e24, title BACK.
Json auto_back_record();

}  // namespace tavro
