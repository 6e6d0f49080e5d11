// Linux: the sonames of libsndfile, SDL2 and SDL2_mixer, and sf_open with the UTF-8 path.
// Packages: libsndfile1, libsdl2-2.0-0, libsdl2-mixer-2.0-0 (only at run time).
#include "platform/audio_libraries.h"
#include "platform/shared_library.h"

namespace tavro::platform {

const char* sndfile_library_name() { return "libsndfile.so.1"; }
const char* sdl2_library_name() { return "libSDL2-2.0.so.0"; }
const char* sdl2_mixer_library_name() { return "libSDL2_mixer-2.0.so.0"; }

void* sndfile_open_read(const SharedLibrary& library, const std::filesystem::path& path,
                        void* info) {
  using Open = void* (*)(const char*, int, void*);
  auto open = reinterpret_cast<Open>(library.symbol("sf_open"));
  constexpr int kRead = 0x10;  // SFM_READ
  return open ? open(path.c_str(), kRead, info) : nullptr;
}

void* sndfile_open_write(const SharedLibrary& library, const std::filesystem::path& path,
                         void* info) {
  using Open = void* (*)(const char*, int, void*);
  auto open = reinterpret_cast<Open>(library.symbol("sf_open"));
  constexpr int kWrite = 0x20;  // SFM_WRITE
  return open ? open(path.c_str(), kWrite, info) : nullptr;
}

}  // namespace tavro::platform
