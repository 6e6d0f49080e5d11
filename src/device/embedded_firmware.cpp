#include "device/embedded_firmware.h"

namespace tavro {
namespace {

constexpr char FIRMWARE_TEXT[] = {
#include "device/embedded_firmware_text.inc"
};

}  // namespace

const std::string_view EMBEDDED_FIRMWARE(FIRMWARE_TEXT, sizeof(FIRMWARE_TEXT) - 1);

}  // namespace tavro
