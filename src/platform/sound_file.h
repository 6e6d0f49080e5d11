// Sound files decoded whole into 32-bit float samples (libsndfile: WAV, MP3, OGG, FLAC), and
// recordings written as 16-bit PCM WAV files.
// The library is opened at run time on first use; a machine without it gets an error text
// for every file.
//
// Thread contract: decode_sound_file and write_wav_pcm16 may be called from any thread,
// several at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

struct DecodedSound {
  std::vector<float> samples;  // interleaved, frames × channels
  int channels = 0;
  int sample_rate = 0;
  size_t frames() const { return channels > 0 ? samples.size() / channels : 0; }
};

// The whole file, or nullopt with `error` set: the library's own text for a file it cannot
// read ("Format not recognised.", "System error : No such file or directory."), or why the
// library itself is unavailable.
std::optional<DecodedSound> decode_sound_file(const std::filesystem::path& path,
                                              std::string* error);

// Writes interleaved float `samples` (clamped to -1..1) as a 16-bit PCM WAV file of
// `channels` channels at `sample_rate`. A file left half written is removed. False with
// `error` on failure.
bool write_wav_pcm16(const std::filesystem::path& path, const std::vector<float>& samples,
                     int channels, int sample_rate, std::string* error);

}  // namespace tavro::platform
