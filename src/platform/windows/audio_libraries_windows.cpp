// Windows: the DLL names of libsndfile, SDL2 and SDL2_mixer (beside the executable), and
// sf_wchar_open, so that file names outside the ANSI code page open too.
#include "platform/audio_libraries.h"
#include "platform/shared_library.h"

namespace tavro::platform {

const char* sndfile_library_name() { return "sndfile.dll"; }
const char* sdl2_library_name() { return "SDL2.dll"; }
const char* sdl2_mixer_library_name() { return "SDL2_mixer.dll"; }

void* sndfile_open_read(const SharedLibrary& library, const std::filesystem::path& path,
                        void* info) {
  using Open = void* (*)(const wchar_t*, int, void*);
  auto open = reinterpret_cast<Open>(library.symbol("sf_wchar_open"));
  constexpr int kRead = 0x10;  // SFM_READ
  return open ? open(path.c_str(), kRead, info) : nullptr;
}

void* sndfile_open_write(const SharedLibrary& library, const std::filesystem::path& path,
                         void* info) {
  using Open = void* (*)(const wchar_t*, int, void*);
  auto open = reinterpret_cast<Open>(library.symbol("sf_wchar_open"));
  constexpr int kWrite = 0x20;  // SFM_WRITE
  return open ? open(path.c_str(), kWrite, info) : nullptr;
}

}  // namespace tavro::platform
