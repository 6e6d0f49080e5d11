/*
 * Builds a complete PNG file in memory from RGB565 pixels. encode_png_rgb565 expands the pixels to
 * 8-bit scanlines, wraps those in a zlib stream without compressing them, then has chunk frame the
 * header, the stream and the end marker. Each chunk gets its length in front and a CRC behind,
 * both written high byte first by put32.
 */
#include "png.h"

#include <array>

namespace tavro::sim {
namespace {

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

uint32_t crc32(const std::string& data, size_t from) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); i++)
    c = crc_table()[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and data but not the
  // length.
  size_t start = out.size();
  out += type;
  out += data;
  uint32_t crc = crc32(out, start);
  put32(out, crc);
}

}  // namespace

std::string encode_png_rgb565(const std::vector<uint16_t>& pixels, int w, int h) {
  // Raw scanlines: filter byte 0, then RGB triples.
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (1 + 3 * w));
  for (int y = 0; y < h; y++) {
    raw += '\0';
    for (int x = 0; x < w; x++) {
      uint16_t v = pixels[static_cast<size_t>(y) * w + x];
      uint8_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
      // Repeating the top bits in the low ones stretches the value to the full range: 31 gives 248
      // | 7 = 255, where a plain shift would stop at 248.
      raw += static_cast<char>((r5 << 3) | (r5 >> 2));
      raw += static_cast<char>((g6 << 2) | (g6 >> 4));
      raw += static_cast<char>((b5 << 3) | (b5 >> 2));
    }
  }

  // zlib stream of stored blocks.
  std::string z;
  z += static_cast<char>(0x78);
  z += static_cast<char>(0x01);
  size_t pos = 0;
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465, the
    // second marked last.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  // Adler-32 of the uncompressed bytes, which ends the zlib stream.
  for (char c : raw) {
    a = (a + static_cast<uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += static_cast<char>(8);  // bit depth
  ihdr += static_cast<char>(2);  // colour type RGB
  ihdr += std::string(3, '\0');  // compression, filter, interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace tavro::sim
