// Linux: no elevated start of installers. The virtual microphone is set up for the user
// without administrator rights (virtual_mic.h), so nothing here ever needs one.
// Implements: launch_elevated (elevated_launch.h) as a refusal.
#include "platform/elevated_launch.h"

namespace tavro::platform {

ElevatedLaunch launch_elevated(const std::filesystem::path&, const std::string&) {
  ElevatedLaunch result;
  result.error = "starting an installer with administrator rights is not available on this system";
  return result;
}

}  // namespace tavro::platform
