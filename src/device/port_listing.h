// The serial ports the device link looks at: the hardware ports of the platform plus the
// virtual decks that registered themselves as files "deck-<pid>.json" ({"port",
// "description", "pid", "http_port"}) in the registry directory.
//
// Thread contract: pure functions of the file system, callable from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/serial_ports.h"
#include "platform/services.h"

namespace tavro {

// The registered virtual decks, ordered by file name. Entries that cannot be read, lack a
// port, or whose process is gone are skipped.
std::vector<platform::SerialPortInfo> list_registered_decks(const std::filesystem::path& dir);

// The hardware ports of `services` first, then the decks registered in its registry.
std::vector<platform::SerialPortInfo> list_serial_ports(platform::Services& services);

}  // namespace tavro
