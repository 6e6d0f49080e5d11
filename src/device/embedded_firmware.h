// The deck firmware's source text (firmware/Firmware/Firmware.ino), carried by the
// controller so it can write the sketch out and flash it. Generated from the .ino at build
// time; the .ino is the one source.
#pragma once

#include <string_view>

namespace tavro {

extern const std::string_view EMBEDDED_FIRMWARE;

}  // namespace tavro
