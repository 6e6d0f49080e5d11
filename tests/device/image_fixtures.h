// Test images made on the fly with libvips; the hand-made hostile ones are in image_bytes.h.
#pragma once

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "image_bytes.h"

namespace tavro::testing {

// An image of width x height whose pixel colour is fn(x, y) -> {r, g, b[, a]}.
inline vips::VImage make_image(int width, int height, int bands,
                               const std::function<std::array<uint8_t, 4>(int, int)>& fn) {
  static const bool init = (VIPS_INIT("tavro-tests") == 0);
  (void)init;
  std::vector<uint8_t> px;
  px.reserve(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto c = fn(x, y);
      for (int b = 0; b < bands; ++b) px.push_back(c[b]);
    }
  // The copy: an image made over `px` itself would outlive it.
  return vips::VImage(vips_image_new_from_memory_copy(px.data(), px.size(), width, height, bands,
                                                      VIPS_FORMAT_UCHAR));
}

inline std::string encode(const vips::VImage& img, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

inline std::string solid_png(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  return encode(make_image(w, h, 3,
                           [&](int, int) {
                             return std::array<uint8_t, 4>{r, g, b, 255};
                           }),
                ".png");
}

}  // namespace tavro::testing
