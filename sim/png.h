// A small PNG writer for the framebuffer: 8-bit RGB, stored (uncompressed) deflate blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::sim {

// Encodes w x h RGB565 pixels (row by row) as a PNG file.
std::string encode_png_rgb565(const std::vector<uint16_t>& pixels, int w, int h);

}  // namespace tavro::sim
