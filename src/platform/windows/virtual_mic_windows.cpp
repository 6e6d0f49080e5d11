// Windows: not here. The Windows virtual microphone is the virtual cable driver, which
// comes with an installer of its own; nothing is set up from this side.
// Implements: ensure_virtual_microphone (virtual_mic.h) as a refusal;
// virtual_cable_kind, virtual_microphone_configured.
#include "platform/virtual_mic.h"

namespace tavro::platform {

VirtualMicResult ensure_virtual_microphone() {
  VirtualMicResult result;
  result.error =
      "The virtual microphone on Windows is the virtual cable driver; install it with its own "
      "installer";
  return result;
}

VirtualCableKind virtual_cable_kind() { return VirtualCableKind::kDriverInstaller; }

bool virtual_microphone_configured() { return false; }

}  // namespace tavro::platform
