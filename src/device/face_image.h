// The deck's form of a face image: 85 x 85 RGB565 pixels inside a rounded mask, sent as
// 85 rows of 340 upper-case hexadecimal digits; and the image id that names an image on
// the deck.
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_codec.h"

namespace tavro {

constexpr int FACE_IMAGE_SIZE = 85;     // the deck's cell, in pixels
constexpr int FACE_MASK_RADIUS = 16;    // corner radius of the mask
constexpr int STORE_IMAGE_SIZE = 120;   // uploads are stored at this square size
constexpr size_t IMAGE_ID_LENGTH = 16;  // the deck's file names are "/" + at most 16 chars

// The file name up to its first "." (the whole name without one), cut to 16 characters.
std::string image_id_for(std::string_view file_name);

// 255 inside a filled rounded rectangle covering the whole square, 0 outside; hard-edged.
using FaceMask = std::array<uint8_t, FACE_IMAGE_SIZE * FACE_IMAGE_SIZE>;
const FaceMask& face_mask();

constexpr uint16_t rgb565(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint16_t>(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3));
}

// The 85 row texts of an 85 x 85 RGB image, black outside the mask. An image of another
// size gives no rows.
std::vector<std::string> face_rows(const RgbImage& image);

// True for one row text as face_rows makes it: 340 upper-case hexadecimal digits.
bool is_face_row(std::string_view row);

}  // namespace tavro
