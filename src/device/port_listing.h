// The serial ports the device link looks at: the hardware ports of the platform plus the
// virtual decks that registered themselves as files "deck-<pid>.json" ({"port",
// "description", "pid", "http_port"}) in the registry directory.
//
// Thread contract: pure functions of the file system, callable from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/serial_ports.h"

namespace tavro {

// $TAVRO_REGISTRY_DIR when set and not empty (tests give each run its own), otherwise the
// platform's per-user runtime registry directory.
std::filesystem::path deck_registry_dir();

// The registered virtual decks, ordered by file name. Entries that cannot be read, lack a
// port, or whose process is gone are skipped.
std::vector<platform::SerialPortInfo> list_registered_decks(const std::filesystem::path& dir);

// Hardware ports first, then the registered decks.
std::vector<platform::SerialPortInfo> list_serial_ports(const std::filesystem::path& registry_dir);

}  // namespace tavro
