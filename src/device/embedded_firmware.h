// The deck firmware's source text (firmware/Firmware/Firmware.ino), carried by the
// controller so it can write the sketch out and flash it. Generated from the .ino at build
// time; the .ino is the one source.
#pragma once

#include <string_view>

namespace tavro {

extern const std::string_view EMBEDDED_FIRMWARE;

// The version the carried firmware reports (its FIRMWARE_VERSION); 1 when it names none.
int embedded_firmware_version();

}  // namespace tavro
