// Reading upload progress from the flashing tool's output lines.
//
// Thread contract: a pure function, callable from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace tavro {

// The percentage a tool output line reports, as a whole number, or nullopt. Only lines
// that contain "Writing at" or "Compressed" count. The percentage is the first number
// followed by "%": digits, an optional decimal part (dropped), and optional spaces before
// the "%". The ESP32 uploader prints "Writing at 0x00010000... (45 %)" in older versions
// and "Writing at 0x00010000 [=====>   ]  45.3% 1234/5678 bytes..." in newer ones; both
// give 45.
std::optional<int> flash_progress_percent(std::string_view line);

}  // namespace tavro
