// The action dispatcher: execute_action runs the action of one button record. It is the
// single entry point for a touch on the deck, for the UI's "execute_action" event, and for
// the steps of a sequence.
//
// Types it runs itself: folder and back (under rt.page_transition_lock, pages/navigation.h), url,
// open, multi, delay, sys_sleep, sys_shutdown, stats. Types that other subsystems own are
// plugged in through rt.action_handlers (core/action_registry.h). Display-only types
// (spotify, weather, clock, media), unknown types and the empty type run nothing.
//
// Thread contract: execute_action runs on the caller's thread and returns when the action
// has finished, except that a background sequence (multi with an empty value) goes on on a
// thread of the runtime's tasks. page_transition_lock is held only while the record's type and
// value are read, and through a folder or Back transition. Failures of url, sys_sleep,
// sys_shutdown, the plugged-in handlers and a record that is not an object are thrown to the
// caller; open, stats and delay swallow theirs.
#pragma once

#include <optional>
#include <string>

#include "core/runtime.h"
#include "device/deck.h"

namespace tavro {

class RouteTable;

// Runs `record`'s action. `btn_id` is the slot the record came from (the slot key for a
// touch, whatever the UI sent for its event); it is handed on unchanged to the folder
// handling, the plugged-in handlers and every step of a sequence.
void execute_action(Deck& deck, const RecordPtr& record,
                    std::optional<std::string> btn_id = std::nullopt);

// The incoming UI event "execute_action": payload {data: record, id: slot}. Does nothing
// for an empty `data`; otherwise logs and runs the action on the calling thread.
void handle_execute_action(Deck& deck, const Json& payload);

// Registers the "execute_action" UI event.
void register_action_events(RouteTable& routes, Deck& deck);

}  // namespace tavro
