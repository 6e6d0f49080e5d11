// The image codec on libvips (Linux builds).
// Implements: decoding of PNG, JPEG, WebP and GIF (first frame) from memory, the pixel limit,
// RGB conversion, cubic cover-crop and stretch, PNG encoding at compression 9.
// Does not: orientation correction, colour management, any other input format (loaders
// are chosen from the leading bytes, so SVG, PDF, TIFF and the like never reach libvips).
// Packages: libvips-dev (pkg-config vips-cpp).
#include <vips/vips8>

#include <algorithm>
#include <mutex>

#include "device/image_codec.h"
#include "device/image_pixels.h"

namespace tavro {
namespace {

using vips::VError;
using vips::VImage;

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tavro") != 0) return;
    // The operation cache would keep decoded uploads alive and key buffer loads by address.
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
  });
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Loads the header (pixels stay undecoded until used). The blob borrows `data`, which
// outlives every image made from it: the callers finish all work before returning.
VImage load(std::string_view data) {
  const ImageFormat format = sniff_image_format(data);
  if (format == ImageFormat::kUnknown) throw std::runtime_error("cannot identify image file");
  VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
  auto opts = [] {
    return VImage::option()
        ->set("access", VIPS_ACCESS_SEQUENTIAL)
        ->set("fail_on", VIPS_FAIL_ON_ERROR);
  };
  VImage img;
  try {
    switch (format) {
      case ImageFormat::kPng:
        img = VImage::pngload_buffer(blob, opts());
        break;
      case ImageFormat::kJpeg:
        img = VImage::jpegload_buffer(blob, opts());
        break;
      case ImageFormat::kGif:
        img = VImage::gifload_buffer(blob, opts()->set("n", 1));
        break;
      case ImageFormat::kWebp:
        img = VImage::webpload_buffer(blob, opts()->set("n", 1));
        break;
      case ImageFormat::kUnknown:
        break;
    }
  } catch (...) {
    vips_area_unref(VIPS_AREA(blob));
    throw;
  }
  vips_area_unref(VIPS_AREA(blob));
  const std::string size_error = image_size_error(img.width(), img.height());
  if (!size_error.empty()) throw std::runtime_error(size_error);
  return img;
}

// Three 8-bit sRGB bands; an alpha band is dropped, not blended.
VImage to_rgb(VImage img) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  if (img.bands() >= 3) return img.extract_band(0, VImage::option()->set("n", 3));
  const VImage grey = img.extract_band(0);
  return grey.bandjoin({grey, grey});
}

VImage resize_to(const VImage& img, int width, int height) {
  return img.resize(static_cast<double>(width) / img.width(),
                    VImage::option()
                        ->set("vscale", static_cast<double>(height) / img.height())
                        ->set("kernel", VIPS_KERNEL_CUBIC));
}

RgbImage to_memory(VImage img, int width, int height) {
  // Guards against a rounding pixel in the resize: the result is exactly width x height.
  if (img.width() != width || img.height() != height) {
    img = img.gravity(VIPS_COMPASS_DIRECTION_CENTRE, width, height,
                      VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  size_t len = 0;
  void* mem = img.write_to_memory(&len);
  std::copy_n(static_cast<const uint8_t*>(mem), std::min(len, out.pixels.size()),
              out.pixels.begin());
  g_free(mem);
  return out;
}

template <class Fn>
auto guarded(Fn&& fn) -> ImageResult<decltype(fn())> {
  ImageResult<decltype(fn())> r;
  init_vips();
  try {
    r.value = fn();
  } catch (const VError& e) {
    r.error = trimmed(e.what());
    if (r.error.empty()) r.error = "cannot decode image";
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  vips_error_clear();
  return r;
}

}  // namespace

ImageResult<RgbImage> cover_crop_rgb(std::string_view data, int size) {
  return guarded([&] {
    VImage img = to_rgb(load(data));
    const double scale =
        std::max(static_cast<double>(size) / img.width(), static_cast<double>(size) / img.height());
    const int w = std::max(size, static_cast<int>(img.width() * scale + 0.5));
    const int h = std::max(size, static_cast<int>(img.height() * scale + 0.5));
    img = resize_to(img, w, h);
    img = img.extract_area((img.width() - size) / 2, (img.height() - size) / 2,
                           std::min(size, img.width()), std::min(size, img.height()));
    return to_memory(img, size, size);
  });
}

ImageResult<RgbImage> stretch_rgb(std::string_view data, int width, int height) {
  return guarded(
      [&] { return to_memory(resize_to(to_rgb(load(data)), width, height), width, height); });
}

ImageResult<std::string> encode_png(const RgbImage& image) {
  return guarded([&] {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
      throw std::runtime_error("bad pixel buffer");
    }
    VImage img =
        VImage::new_from_memory(const_cast<uint8_t*>(image.pixels.data()), image.pixels.size(),
                                image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len,
                        VImage::option()->set("compression", 9)->set("strip", true));
    std::string png(static_cast<const char*>(buf), len);
    g_free(buf);
    return png;
  });
}

bool image_codec_available() { return true; }

}  // namespace tavro
