// The serial ports the device link looks at: the hardware ports of the platform plus the
// virtual decks that registered themselves as files "deck-<pid>.json" ({"port",
// "description", "pid", "http_port"}) in the registry directory.
//
// Thread contract: pure functions of the file system, callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/serial_ports.h"
#include "platform/services.h"

namespace tavro {

// The registered virtual decks, ordered by file name. Entries that cannot be read, lack a
// port, or whose process is gone are skipped. The registry may sit in the shared temporary
// folder: a folder or an entry that is not the user's own is not read, and why is added to
// `skipped` (the path and the reason) for the log.
std::vector<platform::SerialPortInfo> list_registered_decks(
    const std::filesystem::path& dir, std::vector<std::string>* skipped = nullptr);

// The hardware ports of `services` first, then the decks registered in its registry.
std::vector<platform::SerialPortInfo> list_serial_ports(
    platform::Services& services, std::vector<std::string>* skipped = nullptr);

}  // namespace tavro
