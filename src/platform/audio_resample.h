// Sample-rate conversion by straight-line interpolation, for sounds a device will not play
// at their own rate.
#pragma once

#include <cstddef>
#include <vector>

namespace tavro::platform {

// The number of frames `frames` frames at `from_rate` take at `to_rate`, to the nearest
// whole number (an exact half goes to the even neighbour).
std::size_t resampled_frame_count(size_t frames, double from_rate, double to_rate);

// Converts interleaved `samples` of `channels` channels from `from_rate` to `to_rate`. The
// source frames sit evenly spaced from 0 to 1 (a single frame at 0), and so do the new
// ones; each new frame lies on the straight line between its two neighbours, or is the last
// source frame at or beyond the last source position. The first and last frames are kept.
std::vector<float> resample_linear(const std::vector<float>& samples, int channels,
                                   double from_rate, double to_rate);

}  // namespace tavro::platform
