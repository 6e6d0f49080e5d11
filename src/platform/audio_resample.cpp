// Linear sample-rate conversion (both systems).
#include "platform/audio_resample.h"

#include <cmath>

namespace tavro::platform {

size_t resampled_frame_count(size_t frames, double from_rate, double to_rate) {
  if (frames == 0 || from_rate <= 0 || to_rate <= 0) return 0;
  // nearbyint rounds an exact half to the even neighbour in the default rounding mode.
  const double m = std::nearbyint(static_cast<double>(frames) * to_rate / from_rate);
  return m < 0 ? 0 : static_cast<size_t>(m);
}

std::vector<float> resample_linear(const std::vector<float>& samples, int channels,
                                   double from_rate, double to_rate) {
  if (channels <= 0) return {};
  const size_t ch = static_cast<size_t>(channels);
  const size_t n = samples.size() / ch;
  const size_t m = resampled_frame_count(n, from_rate, to_rate);
  std::vector<float> out(m * ch);
  if (m == 0) return out;
  for (size_t j = 0; j < m; ++j) {
    // The new frame's position in source frames: j/(m-1) of the way from 0 to n-1.
    const double x =
        m == 1 ? 0.0
               : static_cast<double>(j) * static_cast<double>(n - 1) / static_cast<double>(m - 1);
    const size_t i = static_cast<size_t>(x);
    for (size_t c = 0; c < ch; ++c) {
      float value;
      if (i + 1 >= n) {
        value = samples[(n - 1) * ch + c];
      } else {
        const double t = x - static_cast<double>(i);
        const double a = samples[i * ch + c];
        const double b = samples[(i + 1) * ch + c];
        value = static_cast<float>(a + (b - a) * t);
      }
      out[j * ch + c] = value;
    }
  }
  return out;
}

}  // namespace tavro::platform
