// Linux: the file name of the audio device library (Debian's libportaudio2).
// Implements: audio_library_names (audio_host.h).
#include "platform/audio_host.h"

namespace tavro::platform {

std::vector<std::string> audio_library_names() { return {"libportaudio.so.2"}; }

}  // namespace tavro::platform
