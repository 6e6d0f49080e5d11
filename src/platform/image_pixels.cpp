/*
 * Reads image headers by hand and resamples RGB pixels on the CPU. A caller goes from the leading
 * bytes to a format, from there to the declared size, and checks that size against the pixel limit
 * before decoding. After decoding, both resizing entry points reduce their request to a scale and
 * an offset per axis and share one two-pass resampler, horizontal first, then vertical. No state
 * is kept between calls.
 */
#include "platform/image_pixels.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavro {
namespace {

// The byte readers do no bounds check, so each caller must first make sure that the bytes exist.
// The casts to uint8_t keep bytes above 0x7F from being sign-extended.
uint32_t be16(std::string_view d, size_t at) {
  return (static_cast<uint8_t>(d[at]) << 8) | static_cast<uint8_t>(d[at + 1]);
}
uint32_t be32(std::string_view d, size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
uint32_t le16(std::string_view d, size_t at) {
  return static_cast<uint8_t>(d[at]) | (static_cast<uint8_t>(d[at + 1]) << 8);
}
uint32_t le24(std::string_view d, size_t at) {
  return le16(d, at) | (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16);
}

std::optional<ImageSize> png_size(std::string_view d) {
  // 24 bytes reach to the end of the height: signature (8), chunk length (4), "IHDR" (4), width
  // (4), height (4).
  if (d.size() < 24 || d.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be32(d, 16), be32(d, 20)};
}

// The logical screen, widened to the first frame when that frame reaches past it.
std::optional<ImageSize> gif_size(std::string_view d) {
  if (d.size() < 13) return std::nullopt;
  ImageSize size{le16(d, 6), le16(d, 8)};
  const uint8_t flags = static_cast<uint8_t>(d[10]);
  // Skips the global colour table when there is one. The low three bits n give 3 * 2^(n+1) bytes:
  // with n = 7 that is 768, so the first block is at 781.
  size_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);
  while (at < d.size()) {
    const uint8_t block = static_cast<uint8_t>(d[at]);
    if (block == 0x2C) {  // image descriptor
      if (at + 9 > d.size()) return std::nullopt;
      // The frame's far edge is its left offset plus its width: a frame at 10, 100 wide, widens a
      // screen of 50 to 110.
      size.width = std::max<int64_t>(size.width, le16(d, at + 1) + int64_t{le16(d, at + 5)});
      size.height = std::max<int64_t>(size.height, le16(d, at + 3) + int64_t{le16(d, at + 7)});
      return size;
    }
    if (block != 0x21) return size;  // trailer or damage: the screen is all we know
    at += 2;                         // introducer and label, then sub-blocks up to a zero length
    while (at < d.size() && d[at] != 0) at += 1 + static_cast<uint8_t>(d[at]);
    // Steps over the zero length that ends the sub-blocks, onto the next block.
    ++at;
  }
  return size;
}

std::optional<ImageSize> jpeg_size(std::string_view d) {
  // Starts behind the two-byte start-of-image marker.
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (static_cast<uint8_t>(d[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan before any frame
    // C4, C8 and CC lie in the frame range but are not frame headers (Huffman tables, reserved,
    // arithmetic conditioning).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > d.size()) return std::nullopt;
      // Marker (2), length (2) and precision (1) come first, then the height, then the width.
      return ImageSize{be16(d, at + 7), be16(d, at + 5)};
    }
    // The segment length counts its own two bytes but not the marker, hence the 2. It also means
    // that the position moves forward even for a length of 0.
    at += 2 + be16(d, at + 2);
  }
  return std::nullopt;
}

std::optional<ImageSize> webp_size(std::string_view d) {
  if (d.size() < 30) return std::nullopt;
  const std::string_view chunk = d.substr(12, 4);
  // The extended and lossless headers store each side minus one; the lossy one further down stores
  // it as it is.
  if (chunk == "VP8X") return ImageSize{le24(d, 24) + int64_t{1}, le24(d, 27) + int64_t{1}};
  if (chunk == "VP8L") {
    if (static_cast<uint8_t>(d[20]) != 0x2F) return std::nullopt;
    // Two 14-bit fields packed from the lowest bit up: width in bits 0 to 13, height in bits 14 to
    // 27.
    const uint32_t bits = le16(d, 21) | (le16(d, 23) << 16);
    return ImageSize{(bits & 0x3FFF) + int64_t{1}, ((bits >> 14) & 0x3FFF) + int64_t{1}};
  }
  if (chunk == "VP8 ") {
    if (d.substr(23, 3) != "\x9D\x01\x2A") return std::nullopt;
    // The top two bits of each field are an upscaling hint, not part of the size.
    return ImageSize{le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
  }
  return std::nullopt;
}

// Catmull-Rom (a = -0.5).
float cubic(float x) {
  // Halfway between two samples the four weights are cubic(1.5) = -0.0625 and cubic(0.5) = 0.5625,
  // each twice, which add up to 1. The negative ones are why results can leave 0..255.
  x = std::fabs(x);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

// For each output sample of one axis, the source samples it reads and their weights.
struct Taps {
  std::vector<size_t> start;  // into index/weight, one past the end for the last sample
  std::vector<int> index;
  std::vector<float> weight;
};

// Output sample i sits at source position (i + offset + 0.5) / scale - 0.5; edges repeat.
Taps make_taps(int src_len, int out_len, double scale, int offset) {
  Taps t;
  // When shrinking, the kernel is stretched over more source pixels: scale 0.5 gives widen 2 and
  // support 4. When enlarging it keeps its natural reach of 2.
  const double widen = std::max(1.0, 1.0 / scale);
  const double support = 2.0 * widen;
  for (int i = 0; i < out_len; ++i) {
    t.start.push_back(t.index.size());
    // With scale 0.5 and offset 0, output 0 is centred at 0.5 / 0.5 - 0.5 = 0.5 and reads source
    // positions -3 to 4.
    const double centre = (i + offset + 0.5) / scale - 0.5;
    const int lo = static_cast<int>(std::ceil(centre - support));
    const int hi = static_cast<int>(std::floor(centre + support));
    const size_t first = t.index.size();
    float sum = 0.0f;
    for (int j = lo; j <= hi; ++j) {
      const float w = cubic(static_cast<float>((j - centre) / widen));
      if (w == 0.0f) continue;
      // Only the index is clamped, after the weight was taken from the true position, so the edge
      // pixel stands in for those beyond it.
      t.index.push_back(std::clamp(j, 0, src_len - 1));
      t.weight.push_back(w);
      sum += w;
    }
    if (t.index.size() == first) {  // cannot happen with support >= 2, but stay defined
      t.index.push_back(std::clamp(static_cast<int>(std::lround(centre)), 0, src_len - 1));
      t.weight.push_back(1.0f);
      sum = 1.0f;
    }
    // Makes the weights of each sample add up to 1, so an evenly coloured area keeps its value.
    for (size_t k = first; k < t.weight.size(); ++k) t.weight[k] /= sum;
  }
  // The closing entry lets the loops read start[i + 1] for the last sample too.
  t.start.push_back(t.index.size());
  return t;
}

RgbImage resample(const RgbImage& src, int width, int height, double scale_x, double scale_y,
                  int offset_x, int offset_y) {
  RgbImage out;
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return out;
  const Taps tx = make_taps(src.width, width, scale_x, offset_x);
  const Taps ty = make_taps(src.height, height, scale_y, offset_y);
  // Only the source rows the vertical pass reads go through the horizontal pass.
  const auto [row_lo, row_hi] = std::minmax_element(ty.index.begin(), ty.index.end());
  // Both iterators are valid because height is positive here and make_taps gives each output
  // sample at least one tap.
  const int first_row = *row_lo;
  const int rows = *row_hi - first_row + 1;

  // Kept as unrounded floats, so that overshoot and fractions from the first pass survive until
  // the final rounding.
  std::vector<float> mid(static_cast<size_t>(rows) * width * 3);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* line = &src.pixels[static_cast<size_t>(first_row + r) * src.width * 3];
    float* dst = &mid[static_cast<size_t>(r) * width * 3];
    for (int x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (size_t k = tx.start[x]; k < tx.start[x + 1]; ++k) {
        const uint8_t* p = line + static_cast<size_t>(tx.index[k]) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tx.weight[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = acc[c];
    }
  }

  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = &out.pixels[static_cast<size_t>(y) * width * 3];
    for (int i = 0; i < width * 3; ++i) {
      float acc = 0;
      for (size_t k = ty.start[y]; k < ty.start[y + 1]; ++k) {
        // Tap indices count from the top of the source, mid from first_row.
        acc += ty.weight[k] * mid[static_cast<size_t>(ty.index[k] - first_row) * width * 3 + i];
      }
      // Without the clamp, overshoot at a sharp edge would wrap around: 260 would be stored as 4.
      dst[i] = static_cast<uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

ImageFormat sniff_image_format(std::string_view d) {
  // substr shortens to what is there, so data shorter than the magic compares unequal.
  auto starts = [&](std::string_view magic) { return d.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::kPng;
  if (starts("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::kGif;
  // RIFF is a container for other formats too, so the form type at byte 8 decides.
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  return ImageFormat::kUnknown;
}

std::optional<ImageSize> declared_image_size(std::string_view data, ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return png_size(data);
    case ImageFormat::kJpeg:
      return jpeg_size(data);
    case ImageFormat::kGif:
      return gif_size(data);
    case ImageFormat::kWebp:
      return webp_size(data);
    case ImageFormat::kUnknown:
      break;
  }
  return std::nullopt;
}

std::string image_size_error(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return "image has no pixels";
  // Each side is tested alone first, so the product is formed only from factors up to 50,000,000
  // and fits in 64 bits.
  if (width > MAX_IMAGE_PIXELS || height > MAX_IMAGE_PIXELS || width * height > MAX_IMAGE_PIXELS) {
    return "image too large: " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels (limit " + std::to_string(MAX_IMAGE_PIXELS) + ")";
  }
  return {};
}

RgbImage resize_cubic(const RgbImage& src, int width, int height) {
  if (src.width <= 0 || src.height <= 0) return {};
  return resample(src, width, height, static_cast<double>(width) / src.width,
                  static_cast<double>(height) / src.height, 0, 0);
}

RgbImage cover_crop(const RgbImage& src, int size) {
  if (src.width <= 0 || src.height <= 0 || size <= 0) return {};
  // The larger ratio makes both sides reach size. For 400x200 and size 100 it is 0.5: w = 200, h =
  // 100, and 50 columns are cut on the left.
  const double scale =
      std::max(static_cast<double>(size) / src.width, static_cast<double>(size) / src.height);
  const int w = std::max(size, static_cast<int>(src.width * scale + 0.5));
  const int h = std::max(size, static_cast<int>(src.height * scale + 0.5));
  // The scales are taken again from the rounded w and h, so the window matches the whole-pixel
  // size its offsets were computed from.
  return resample(src, size, size, static_cast<double>(w) / src.width,
                  static_cast<double>(h) / src.height, (w - size) / 2, (h - size) / 2);
}

}  // namespace tavro
