/*
 * Holds the mixer's sample arithmetic and the readers that turn loosely typed JSON settings into
 * numbers and devices. A block is built in a fixed order: start_block overwrites the output,
 * add_clip adds each clip on top, and limit_block clamps the sum last. Clips need to be at the
 * mixer's rate before add_clip, which steps frame by frame and does no conversion. The functions
 * share no state, and the readers report bad input through an empty optional or a fallback kind.
 */
#include "audio/mixing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "core/uuid.h"

namespace tavro {

// Works in whole numbers so that rounding is exact; the product gets 128 bits because n × target
// can exceed 64. Going from 96000 to 48000, 3 frames give quotient 1 and rest 48000, an exact
// half, and the odd 1 becomes 2; a single frame gives quotient 0, also a half, and stays 0.
size_t converted_frame_count(size_t n, int rate, int target) {
  if (rate <= 0 || target <= 0) return 0;
  const unsigned __int128 num = static_cast<unsigned __int128>(n) * static_cast<unsigned>(target);
  const auto q = static_cast<uint64_t>(num / static_cast<unsigned>(rate));
  const auto twice_rest = static_cast<uint64_t>(num % static_cast<unsigned>(rate)) * 2;
  const auto r = static_cast<uint64_t>(rate);
  if (twice_rest > r || (twice_rest == r && (q & 1) != 0)) return static_cast<size_t>(q + 1);
  return static_cast<size_t>(q);
}

// Each new frame is placed on the source's frame axis and blended from its two neighbours. With n
// = 3 and m = 5 the step is 0.5, so new frame 1 sits at 0.5: halfway between source frames 0 and
// 1.
std::vector<float> convert_rate(const std::vector<float>& samples, int channels, int rate,
                                int target) {
  if (channels <= 0) return {};
  const size_t n = samples.size() / static_cast<size_t>(channels);
  const size_t m = converted_frame_count(n, rate, target);
  std::vector<float> out(m * static_cast<size_t>(channels));
  if (n == 0 || m == 0) return out;
  const size_t ch = static_cast<size_t>(channels);
  // New frame j sits at j ÷ (m − 1), source frame i at i ÷ (n − 1): in source frames,
  // j × (n − 1) ÷ (m − 1).
  const double step = m > 1 ? static_cast<double>(n - 1) / static_cast<double>(m - 1) : 0.0;
  for (size_t j = 0; j < m; ++j) {
    // The last position is set outright, since j × step may round to just beside n − 1. With m = 1
    // this picks the last source frame.
    const double x = j + 1 == m ? static_cast<double>(n - 1) : static_cast<double>(j) * step;
    const size_t k = static_cast<size_t>(x);
    float* dst = &out[j * ch];
    // The last source frame has no right neighbour to blend with, so it is copied; reading `b`
    // there would run past the end. A one-frame source always takes this branch.
    if (k + 1 >= n) {
      std::copy_n(&samples[(n - 1) * ch], ch, dst);
      continue;
    }
    const double frac = x - static_cast<double>(k);
    const float* a = &samples[k * ch];
    const float* b = a + ch;
    for (size_t c = 0; c < ch; ++c) {
      dst[c] = static_cast<float>(a[c] + (static_cast<double>(b[c]) - a[c]) * frac);
    }
  }
  return out;
}

// Writes every sample of `out` on each path, so whatever the buffer held before is gone. It
// therefore has to run before any add_clip on the same block.
void start_block(const float* in, int ch_in, float* out, int ch_out, size_t frames,
                 bool passthrough) {
  const size_t co = static_cast<size_t>(ch_out);
  if (!passthrough || !in || ch_in <= 0) {
    std::fill_n(out, frames * co, 0.0f);
    return;
  }
  if (ch_in == 1 && ch_out == 2) {
    for (size_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = in[f];
  } else if (ch_in == 2 && ch_out == 1) {
    for (size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
  } else if (ch_in == ch_out) {
    std::copy_n(in, frames * co, out);
  } else {
    // Any other pairing of channel counts has no mapping here and gives silence.
    std::fill_n(out, frames * co, 0.0f);
  }
}

// An output that is not mono is written as interleaved pairs, so ch_out must be 1 or 2. With 1000
// clip frames, pos 900 and a block of 256, n is 100 and the rest of the block is left as it was; a
// return of 0 for a non-empty block means there is nothing left to play.
size_t add_clip(const float* clip, int clip_channels, size_t clip_frames, size_t pos, float volume,
                float* out, int ch_out, size_t frames) {
  if (pos >= clip_frames || clip_channels <= 0) return 0;
  const size_t n = std::min(frames, clip_frames - pos);
  const size_t cc = static_cast<size_t>(clip_channels);
  const float* src = clip + pos * cc;
  if (ch_out == 1) {
    for (size_t f = 0; f < n; ++f) out[f] += src[f * cc] * volume;
  } else if (cc == 1) {
    for (size_t f = 0; f < n; ++f) {
      const float s = src[f] * volume;
      out[2 * f] += s;
      out[2 * f + 1] += s;
    }
  } else {
    for (size_t f = 0; f < n; ++f) {
      out[2 * f] += src[f * cc] * volume;
      out[2 * f + 1] += src[f * cc + 1] * volume;
    }
  }
  return n;
}

void limit_block(float* out, size_t samples) {
  for (size_t i = 0; i < samples; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

std::optional<double> read_number(const Json& value) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string t(text::trim(value.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(t.c_str(), &end);
    // The whole text must be used up, so "12abc" is refused rather than read as 12.
    if (end != t.c_str() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts texts such as "inf" and "nan", which must not reach the volume arithmetic.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A volume of 50 with a master of 80 gives 0.5 × 0.8 = 0.4. Nothing is clamped here, so 200 with
// 100 gives 2.0; only the volume has a default, a null master is an error.
std::optional<double> final_volume(const Json& volume, const Json& master, std::string* error) {
  const auto v = volume.is_null() ? std::optional<double>(100.0) : read_number(volume);
  if (!v) {
    if (error) *error = "volume is not a number: " + shown_value(volume);
    return std::nullopt;
  }
  const auto m = read_number(master);
  if (!m) {
    if (error) *error = "master_volume is not a number: " + shown_value(master);
    return std::nullopt;
  }
  return (*v / 100.0) * (*m / 100.0);
}

bool is_no_device(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s.empty() || s == "none" || s == "default" || s == "None";
  }
  // An unsigned number cannot be -1; a signed or real one is compared as a real, so -1.0 counts as
  // well.
  if (value.is_number() && !value.is_number_unsigned()) return value.get<double>() == -1.0;
  return false;
}

std::optional<int> read_device_index(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    const auto i = value.get<int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(i);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 3.0 passes as 3 and 3.5 is refused. NaN fails the first test, as it never equals itself, and
    // infinity fails the second, so the cast stays in range.
    if (std::trunc(d) != d || std::abs(d) > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(d);
  }
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // An index text has at most nine digits.
  const size_t sign = !s.empty() && s[0] == '-' ? 1 : 0;
  // The sign is left out of the count, so "-123456789" passes. Ten digits are refused even where
  // the value would fit an int, as "1000000000" would.
  if (s.size() - sign > 9) return std::nullopt;
  return text::parse_int<int>(s).optional();
}

// The fixed words are tested before the index, and whatever is left becomes a name: the number 7
// gives kIndex 7, while 3.5 gives kName "3.5". This differs from is_no_device, which counts
// "default" and -1 as no device.
DeviceSelector parse_device_selector(const Json& value) {
  DeviceSelector sel;
  if (value.is_null()) return sel;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "default") {
      sel.kind = DeviceSelector::Kind::kDefault;
      return sel;
    }
    if (s == "none" || s == "None") return sel;
  }
  if (auto index = read_device_index(value)) {
    sel.kind = DeviceSelector::Kind::kIndex;
    sel.index = *index;
    return sel;
  }
  sel.kind = DeviceSelector::Kind::kName;
  sel.name = shown_value(value);
  return sel;
}

std::string shown_value(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string new_clip_id() { return new_uuid(); }

}  // namespace tavro
