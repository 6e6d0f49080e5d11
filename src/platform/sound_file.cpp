// Portable: libsndfile opened at run time through the shared-library seam; the few calls
// it needs are declared here, so no header of the library is needed to build.
#include "platform/sound_file.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "platform/audio_libraries.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace {

// Passed by address to the library, so the order and width of the fields must match its own
// struct. Callers zero it first and fill in only what the call needs.
struct SfInfo {  // SF_INFO
  int64_t frames;
  int samplerate;
  int channels;
  int format;
  int sections;
  int seekable;
};

// The function pointers lead into the loaded library and are usable only while `library` is set;
// when it is null, `error` says why.
struct Sndfile {
  std::unique_ptr<SharedLibrary> library;
  int64_t (*readf_float)(void*, float*, int64_t) = nullptr;
  int64_t (*writef_float)(void*, const float*, int64_t) = nullptr;
  int (*close)(void*) = nullptr;
  const char* (*strerror)(void*) = nullptr;
  std::string error;  // why the library is unavailable
};

// The static is filled by the first call, even when several threads arrive together. A failed load
// is kept too: later calls return the same error without trying again.
const Sndfile& sndfile() {
  static const Sndfile lib = [] {
    Sndfile s;
    std::string err;
    s.library = open_shared_library(sndfile_library_name(), &err);
    if (!s.library) {
      s.error = "libsndfile is not available: " + err;
      return s;
    }
    s.readf_float = reinterpret_cast<decltype(s.readf_float)>(s.library->symbol("sf_readf_float"));
    s.writef_float =
        reinterpret_cast<decltype(s.writef_float)>(s.library->symbol("sf_writef_float"));
    s.close = reinterpret_cast<decltype(s.close)>(s.library->symbol("sf_close"));
    s.strerror = reinterpret_cast<decltype(s.strerror)>(s.library->symbol("sf_strerror"));
    if (!s.readf_float || !s.writef_float || !s.close || !s.strerror) {
      s.error = "libsndfile is not available: a function is missing";
      // A null `library` is the one sign of failure that callers test, so a partly usable library
      // is dropped here. The pointers already taken must not be called after this.
      s.library.reset();
    }
    return s;
  }();
  return lib;
}

}  // namespace

std::optional<DecodedSound> decode_sound_file(const std::filesystem::path& path,
                                              std::string* error) {
  const Sndfile& sf = sndfile();
  if (!sf.library) {
    if (error) *error = sf.error;
    return std::nullopt;
  }
  SfInfo info{};
  void* file = sndfile_open_read(*sf.library, path, &info);
  if (!file) {
    // With no handle to ask, a null argument makes the library report why the last open failed.
    if (error) *error = sf.strerror(nullptr);
    return std::nullopt;
  }
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf.close(file);
    if (error) *error = "the file has no channels or no sample rate";
    return std::nullopt;
  }
  DecodedSound sound;
  sound.channels = info.channels;
  sound.sample_rate = info.samplerate;
  // The frame count is only an estimate for some formats (MP3): read until the end.
  constexpr int64_t kChunk = 65536;
  // The extra chunk covers the last, empty read. With 100000 stereo frames, 331072 floats are
  // reserved; the reads return 65536, 34464 and 0 frames, and the third resize needs exactly
  // 200000 + 131072 floats, so nothing is reallocated. A count outside the range reserves nothing
  // and the vector grows as it is read.
  if (info.frames > 0 && info.frames < (int64_t{1} << 31)) {
    sound.samples.reserve(static_cast<size_t>(info.frames + kChunk) * info.channels);
  }
  size_t used = 0;
  for (;;) {
    // Room for a full chunk must exist before the read. `got` counts frames and `used` counts
    // floats, hence the factor.
    sound.samples.resize(used + static_cast<size_t>(kChunk) * info.channels);
    const int64_t got = sf.readf_float(file, sound.samples.data() + used, kChunk);
    if (got <= 0) break;
    used += static_cast<size_t>(got) * info.channels;
  }
  sound.samples.resize(used);
  if (sound.samples.capacity() - used > static_cast<size_t>(2 * kChunk) * info.channels) {
    sound.samples.shrink_to_fit();  // the estimate was far off
  }
  sf.close(file);
  return sound;
}

bool write_wav_pcm16(const std::filesystem::path& path, const std::vector<float>& samples,
                     int channels, int sample_rate, std::string* error) {
  const Sndfile& sf = sndfile();
  if (!sf.library) {
    if (error) *error = sf.error;
    return false;
  }
  if (channels <= 0 || sample_rate <= 0) {
    if (error) *error = "no channels or no sample rate";
    return false;
  }
  constexpr int kWav = 0x010000;  // SF_FORMAT_WAV
  constexpr int kPcm16 = 0x0002;  // SF_FORMAT_PCM_16
  SfInfo info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = kWav | kPcm16;
  void* file = sndfile_open_write(*sf.library, path, &info);
  if (!file) {
    if (error) *error = sf.strerror(nullptr);
    return false;
  }
  // The library wraps values beyond full scale when it converts to integers: clamp first.
  std::vector<float> clamped(samples.size());
  std::transform(samples.begin(), samples.end(), clamped.begin(),
                 [](float v) { return std::clamp(v, -1.0f, 1.0f); });
  // Integer division leaves out an incomplete last frame: 5 stereo samples give 2 frames. No
  // samples give 0 frames, which counts as success.
  const auto frames = static_cast<int64_t>(clamped.size() / static_cast<size_t>(channels));
  const int64_t written = sf.writef_float(file, clamped.data(), frames);
  // The text must be taken before sf_close, which frees the handle.
  const std::string write_error = written == frames ? std::string() : sf.strerror(file);
  const bool closed = sf.close(file) == 0;
  if (written == frames && closed) return true;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing or hiding the write error.
  std::filesystem::remove(path, ec);
  if (error) *error = write_error.empty() ? "the file could not be closed" : write_error;
  return false;
}

}  // namespace tavro::platform
