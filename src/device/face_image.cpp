/*
 * Converts a square RGB image into the deck's row texts, four hexadecimal digits of RGB565 for
 * each pixel inside the rounded mask and "0000" outside it. The mask is computed once, on first
 * use, and then shared read-only.
 */
#include "device/face_image.h"

#include <algorithm>

namespace tavro {

std::string image_id_for(std::string_view file_name) {
  // "my.photo.png" gives "my"; a name that begins with a dot gives an empty id.
  std::string_view stem = file_name.substr(0, file_name.find('.'));
  return std::string(stem.substr(0, IMAGE_ID_LENGTH));
}

namespace {
FaceMask build_mask() {
  FaceMask mask{};
  constexpr int n = FACE_IMAGE_SIZE;
  constexpr int r = FACE_MASK_RADIUS;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance from the nearest corner circle's centre; inside when within r + 1/2.
      const int dx = x - std::clamp(x, r, n - 1 - r);
      const int dy = y - std::clamp(y, r, n - 1 - r);
      // (r + 1/2) squared is r * r + r + 1/4, and the quarter cannot matter between whole numbers.
      // With r = 16 the limit is 272: pixel (4, 4) has 144 + 144 = 288 and is outside, (5, 5) has
      // 242 and is inside.
      mask[y * n + x] = (dx * dx + dy * dy <= r * r + r) ? 255 : 0;
    }
  }
  return mask;
}
}  // namespace

const FaceMask& face_mask() {
  static const FaceMask mask = build_mask();
  return mask;
}

std::vector<std::string> face_rows(const RgbImage& image) {
  constexpr int n = FACE_IMAGE_SIZE;
  if (image.width != n || image.height != n || image.pixels.size() != n * n * 3) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  const FaceMask& mask = face_mask();
  std::vector<std::string> rows;
  rows.reserve(n);
  for (int y = 0; y < n; ++y) {
    std::string row(n * 4, '0');
    for (int x = 0; x < n; ++x) {
      if (!mask[y * n + x]) continue;
      const uint8_t* p = image.at(x, y);
      const uint16_t v = rgb565(p[0], p[1], p[2]);
      // Highest digit first: pure red (255, 0, 0) becomes "F800".
      row[x * 4 + 0] = kHex[(v >> 12) & 0xF];
      row[x * 4 + 1] = kHex[(v >> 8) & 0xF];
      row[x * 4 + 2] = kHex[(v >> 4) & 0xF];
      row[x * 4 + 3] = kHex[v & 0xF];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_face_row(std::string_view row) {
  if (row.size() != static_cast<size_t>(FACE_IMAGE_SIZE) * 4) return false;
  for (char c : row) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace tavro
