// Windows: the file names the audio device library's DLL is shipped under (a MinGW build,
// the 64-bit build of the library's own project, and the MSYS2 package's name), looked for
// beside the executable and in System32.
// Implements: audio_library_names (audio_host.h).
#include "platform/audio_host.h"

namespace tavro::platform {

std::vector<std::string> audio_library_names() {
  return {"libportaudio.dll", "portaudio_x64.dll", "libportaudio-2.dll"};
}

}  // namespace tavro::platform
