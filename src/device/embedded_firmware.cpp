/*
 * Carries the firmware's source text in the program and finds its version by searching that text
 * once, on the first call.
 */
#include "device/embedded_firmware.h"

namespace tavro {
namespace {

constexpr char FIRMWARE_TEXT[] = {
#include "device/embedded_firmware_text.inc"
};

}  // namespace

const std::string_view EMBEDDED_FIRMWARE(FIRMWARE_TEXT, sizeof(FIRMWARE_TEXT) - 1);

int embedded_firmware_version() {
  static const int version = [] {
    // The leading newline makes only a define at the start of a line match.
    constexpr std::string_view kDefine = "\n#define FIRMWARE_VERSION ";
    const size_t at = EMBEDDED_FIRMWARE.find(kDefine);
    if (at == std::string_view::npos) return 1;
    int v = 0;
    for (size_t i = at + kDefine.size(); i < EMBEDDED_FIRMWARE.size(); ++i) {
      const char c = EMBEDDED_FIRMWARE[i];
      // Stops before v can overflow: 12345678 gives 12345.
      if (c < '0' || c > '9' || v > 9999) break;
      v = v * 10 + (c - '0');
    }
    return v >= 1 ? v : 1;
  }();
  return version;
}

}  // namespace tavro
