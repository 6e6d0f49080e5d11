// Keyboard actions: robust_send (a key or combination named in text, sent through a
// primary and a fallback injector), the action log, and the action branches of the key,
// media, volume and mute buttons.
//
// Thread contract: every function may run on any thread and concurrently with itself (each
// touch runs its action on a thread of its own). The injectors serialise their own sends;
// log_action writes each line whole. The mute read-back opens, reads and releases the
// endpoint interface on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registration.h"
#include "core/state.h"
#include "platform/endpoint_volume.h"
#include "platform/key_injector.h"
#include "platform/services.h"

namespace tavro {

struct Paths;
struct Runtime;
class Deck;

struct KeyServices {
  platform::KeyBackends backends;
  // action_log.txt in DATA_DIR.
  std::filesystem::path action_log;
  // Opens the default playback endpoint's volume interface (the mute read-back).
  std::function<platform::EndpointOpen()> open_endpoint_volume;
};

// The key services of `system` (its injectors and endpoint, which must outlive the result)
// for the program's data directory.
std::shared_ptr<KeyServices> make_key_services(const Paths& paths, platform::Services& system);

// The key text of a value: surrounding white space removed, lower case.
std::string make_key_text(std::string_view value);

// The key names of a key text: the pieces between the "+" signs as they stand, or the
// single name. The empty text has none.
std::vector<std::string> split_key_text(std::string_view key_text);

// A part of a combination with the alias table applied (control -> ctrl, meta and
// command -> win, option -> alt; exact, whole-part match).
std::string alias_key(const std::string& part);

// Writes "[HH:MM:SS] ACTION: {message}" to standard output and appends it to `action_log`.
// Never fails.
void log_action(const std::filesystem::path& action_log, std::string_view message);

// Sends the key or combination named by `value` (see the file comment). Never fails.
void robust_send(KeyServices& keys, std::string_view value);
// The same with the program's services; without them only the log lines are written.
void robust_send(Runtime& rt, std::string_view value);

// True for the action types run_key_action handles: hotkey, spot_play, spot_next,
// spot_prev, sys_vol_up, sys_vol_down, sys_mute.
bool is_key_action(std::string_view type);

// Runs the branch of one of those types for `record` touched in slot `btn_id`. Returns the
// empty text, or the failure that ends the action (the volume and mute keys' primary
// injector errors; every other failure is handled here). After the mute key the mute state
// is read back and the deck's faces that show it are drawn again.
std::string run_key_action(Deck& deck, KeyServices& keys, std::string_view type,
                           const RecordPtr& record, const std::optional<std::string>& btn_id);

// Plugs the branches into the dispatcher (the runtime's action_handlers) for as long as the
// handles live. A branch's failure is thrown to the dispatcher's caller as
// std::runtime_error. Without the runtime's keys nothing is registered.
[[nodiscard]] Registrations register_key_actions(Deck& deck);

}  // namespace tavro
