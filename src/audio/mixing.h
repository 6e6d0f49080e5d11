// The arithmetic of the virtual microphone mixer and the soundboard, free of I/O: rate
// conversion of a clip, the steps of one mixed block, the final volume of a press, and how
// routing values and device selectors read.
//
// Thread contract: plain functions on their arguments; callable from any thread, the audio
// thread included (the block functions allocate nothing).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavro {

constexpr int kMixerRate = 48000;

// Frame count after converting n frames from `rate` to `target`: n × target ÷ rate rounded
// to the nearest whole number, an exact half to the even neighbour.
size_t converted_frame_count(size_t n, int rate, int target = kMixerRate);

// Linear-interpolation rate conversion of interleaved frames. Source and result frames sit
// evenly spaced from 0 to 1, so the first and last frames are kept. An empty input gives an
// empty result.
std::vector<float> convert_rate(const std::vector<float>& samples, int channels, int rate,
                                int target = kMixerRate);

// Step 1 of a block: the microphone copied into `out` (1 → 2 channels: both get it; 2 → 1:
// (left + right) × 0.5; equal counts: a copy), or silence. `in` may be nullptr (silence).
void start_block(const float* in, int ch_in, float* out, int ch_out, size_t frames,
                 bool passthrough);

// Adds up to `frames` frames of a clip from frame `pos` into `out`, scaled by `volume`: a
// mono clip into every output channel, a wider clip's channel 0 and 1 into output 0 and 1
// (with one output channel only its channel 0). Returns the frames added.
size_t add_clip(const float* clip, int clip_channels, size_t clip_frames, size_t pos, float volume,
                float* out, int ch_out, size_t frames);

// Clamps every sample to -1..1.
void limit_block(float* out, size_t samples);

// A number, or a text that holds one (surrounding blanks allowed), as a real number.
std::optional<double> read_number(const Json& value);

// (volume ÷ 100) × (master ÷ 100); an absent volume reads as 100. nullopt with `error`
// when either is not a number.
std::optional<double> final_volume(const Json& volume, const Json& master, std::string* error);

// A routing value that names no device: absent or null, "", -1, "none", "default", "None".
bool is_no_device(const Json& value);

// An integer when the value is one, or a text holding an optionally signed decimal integer.
std::optional<int> read_device_index(const Json& value);

// How a device selector reads (soundboard outputs; the mixer's input and output).
struct DeviceSelector {
  enum class Kind { kDefault, kNone, kIndex, kName };
  Kind kind = Kind::kNone;
  int index = -1;    // kIndex
  std::string name;  // kName: the text as given
};
// "default" → the system default output; absent, "none", "None" → nothing; an integer or
// decimal text → a device index; any other text → a device chosen by name.
DeviceSelector parse_device_selector(const Json& value);

// The text form of a routing value in log lines: absent → None, a text as it is, else its
// JSON form.
std::string shown_value(const Json& value);

// A random version-4 UUID in its canonical text form.
std::string new_clip_id();

}  // namespace tavro
