// Image files written byte by byte, without an image library: a PNG declaring a huge
// canvas, a GIF with many frames, an uncompressed RGBA PNG.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::testing {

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

// A width x height 8-bit RGBA PNG of `rgba` (4 bytes a pixel) in stored deflate blocks.
inline std::string rgba_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgba[y * width * 4]), width * 4);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  std::string z("\x78\x01", 2);
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z += at + n >= raw.size() ? '\x01' : '\x00';
    z += {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(~n),
          static_cast<char>(~n >> 8)};
    z += raw.substr(at, n);
  }
  z += be32((b << 16) | a);
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) +
         png_chunk("IEND", "");
}

}  // namespace tavro::testing
