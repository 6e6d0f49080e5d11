// Stand-in for the audio device library while its implementation is not part of the build:
// every caller takes the "unavailable" path.
#include "platform/audio_host.h"

namespace tavro::platform {

std::shared_ptr<AudioHost> open_audio_host(std::string* error) {
  if (error) *error = "the audio device library is not part of this build";
  return nullptr;
}

}  // namespace tavro::platform
