// Linux: no Authenticode check. Windows installers are not started from here, and a check
// that cannot be made refuses rather than passes.
// Implements: verify_code_signature (code_signature.h) as a refusal.
#include "platform/code_signature.h"

namespace tavro::platform {

std::string verify_code_signature(const std::filesystem::path&) {
  return "code signature checks are not available on this system";
}

}  // namespace tavro::platform
