// Decoding and fitting of face images. The pixel work sits behind this small interface:
// libvips on Linux (linux/image_codec_vips.cpp); the Windows Imaging Component on Windows
// (windows/image_codec_windows.cpp, resampling in the portable image_pixels.cpp); any other
// build compiles image_codec_unsupported.cpp, which answers every call with an
// error, so uploads fail cleanly there and everything else keeps working.
//
// Accepted inputs are PNG, JPEG, WebP and GIF, recognised by their leading bytes; a GIF
// gives its first frame. Images larger than MAX_IMAGE_PIXELS are refused before any pixel
// is decoded (a small compressed file can declare a huge canvas).
//
// Thread contract: every function may be called from any thread, concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

constexpr int64_t MAX_IMAGE_PIXELS = 50'000'000;

// 8-bit RGB pixels, row-major, 3 bytes per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  const uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// A value or the text of what went wrong (`error` empty on success).
template <class T>
struct ImageResult {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// Decodes `data`, converts it to RGB (an alpha channel is dropped, not blended), scales it
// with a cubic kernel so that it covers size x size and cuts the overhang equally from both
// sides.
ImageResult<RgbImage> cover_crop_rgb(std::string_view data, int size);

// Decodes `data`, converts it to RGB (alpha dropped) and resizes it to exactly
// width x height with a cubic kernel, not keeping the aspect ratio.
ImageResult<RgbImage> stretch_rgb(std::string_view data, int width, int height);

// Encodes RGB pixels as PNG at the highest compression, without metadata.
ImageResult<std::string> encode_png(const RgbImage& image);

// True when this build can decode images at all.
bool image_codec_available();

}  // namespace tavro
