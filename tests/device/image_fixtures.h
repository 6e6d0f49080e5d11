// Test images made on the fly: with libvips for the ordinary formats, by hand for the
// hostile ones (a PNG declaring a huge canvas, a GIF with many frames).
#pragma once

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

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

inline uint32_t crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A valid PNG header declaring width x height 8-bit RGB, with a tiny deflate stream: the
// whole file is a few dozen bytes, the declared canvas is enormous.
inline std::string bomb_png(uint32_t width, uint32_t height) {
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // zlib stream of a few zero bytes (stored block).
  std::string idat("\x78\x01\x01\x04\x00\xfb\xff\x00\x00\x00\x00\x00\x04\x00\x01", 15);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
         png_chunk("IEND", "");
}

// A 1x1 GIF89a with `frames` frames: the first red, every other blue.
inline std::string many_frame_gif(int frames) {
  std::string g = "GIF89a";
  g += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1x1, global table of 2
  g += std::string("\xff\x00\x00\x00\x00\xff", 6);      // red, blue
  for (int i = 0; i < frames; ++i) {
    g += std::string("\x21\xf9\x04\x00\x00\x00\x00\x00", 8);  // graphic control, no delay
    g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    g += i == 0 ? std::string("\x02\x02\x44\x01\x00", 5)   // index 0
                : std::string("\x02\x02\x4c\x01\x00", 5);  // index 1
  }
  return g + ";";
}

}  // namespace tavro::testing
