// The portable half of the image codec: recognising a format from its leading bytes, reading
// the canvas size a header declares, the pixel limit, and cubic resampling of RGB pixels.
// The codecs that decode with an OS library (Windows) call these; nothing here touches the OS.
//
// Thread contract: pure functions; any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/image_codec.h"

namespace tavro {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kWebp };

// The format named by the leading bytes; kUnknown for anything else (SVG, BMP, TIFF...).
ImageFormat sniff_image_format(std::string_view data);

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};

// The canvas size the header of `data` declares, read without decoding any pixel; nullopt
// when the header is cut short or not found (the decoder then reports its own error).
std::optional<ImageSize> declared_image_size(std::string_view data, ImageFormat format);

// Empty when width x height may be decoded, else "image has no pixels" or
// "image too large: WxH pixels (limit N)".
std::string image_size_error(int64_t width, int64_t height);

// Resizes to exactly width x height with a separable Catmull-Rom kernel, widened when
// shrinking so that every source pixel contributes.
RgbImage resize_cubic(const RgbImage& src, int width, int height);

// Scales to cover size x size (aspect kept) and cuts the overhang equally from both sides.
// Only the kept window is computed, so a very long strip costs no more than its square.
RgbImage cover_crop(const RgbImage& src, int size);

}  // namespace tavro
