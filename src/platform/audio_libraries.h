// The names under which this system's loader finds the sound libraries opened at run time,
// and the form of libsndfile's open call that takes this system's file names.
#pragma once

#include <filesystem>

namespace tavro::platform {

class SharedLibrary;

const char* sndfile_library_name();
const char* sdl2_library_name();
const char* sdl2_mixer_library_name();

// libsndfile's SNDFILE* for `path` opened for reading, or nullptr (then sf_strerror(nullptr)
// says why). `info` is the library's SF_INFO. Also nullptr when `library` lacks the call.
void* sndfile_open_read(const SharedLibrary& library, const std::filesystem::path& path,
                        void* info);
// The same for writing: a new file (an existing one is replaced) of the format in `info`.
void* sndfile_open_write(const SharedLibrary& library, const std::filesystem::path& path,
                         void* info);

}  // namespace tavro::platform
