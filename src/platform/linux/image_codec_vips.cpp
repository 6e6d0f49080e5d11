// The image codec on libvips (Linux builds).
// Implements: decoding of PNG, JPEG, WebP and GIF (first frame) from memory, the pixel limit,
// RGB conversion, cubic cover-crop and stretch, PNG encoding at compression 9.
// Does not: orientation correction, colour management, any other input format (loaders
// are chosen from the leading bytes, so SVG, PDF, TIFF and the like never reach libvips).
//
// libvips and the hundred-odd libraries behind it are opened on the first image, not linked:
// most runs convert no image at all, and linking them would multiply Tavro's start-up time
// and resident memory. Only the headers are used at build time, for the types; every call
// goes through the table below, filled from the opened library. A machine without libvips
// answers every call with an error naming the library.
// Packages: libvips-dev at build time, libvips42 at run time.
#include <vips/vips.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/image_codec.h"
#include "platform/image_pixels.h"
#include "platform/shared_library.h"

namespace tavro {
namespace {

// The ABI the headers describe; the library's file name carries its major number.
constexpr int kVipsAbi = VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;

#define TAVRO_VIPS_FUNCTIONS(X)    \
  X(vips_init)                     \
  X(vips_version)                  \
  X(vips_cache_set_max)            \
  X(vips_block_untrusted_set)      \
  X(vips_error_buffer)             \
  X(vips_error_clear)              \
  X(vips_pngload_buffer)           \
  X(vips_jpegload_buffer)          \
  X(vips_gifload_buffer)           \
  X(vips_webpload_buffer)          \
  X(vips_image_get_width)          \
  X(vips_image_get_height)         \
  X(vips_image_get_bands)          \
  X(vips_image_get_format)         \
  X(vips_image_get_interpretation) \
  X(vips_colourspace)              \
  X(vips_cast)                     \
  X(vips_extract_band)             \
  X(vips_bandjoin)                 \
  X(vips_resize)                   \
  X(vips_gravity)                  \
  X(vips_extract_area)             \
  X(vips_image_write_to_memory)    \
  X(vips_image_new_from_memory)    \
  X(vips_pngsave_buffer)           \
  X(g_object_unref)                \
  X(g_free)

struct Vips {
#define TAVRO_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  TAVRO_VIPS_FUNCTIONS(TAVRO_VIPS_MEMBER)
#undef TAVRO_VIPS_MEMBER
  std::unique_ptr<platform::SharedLibrary> library;
};

// The end of every option list.
void* const kEnd = nullptr;

// Opens and starts libvips once; later calls get the same answer.
struct VipsLoad {
  Vips api;
  std::string error;
};

const VipsLoad& vips_load() {
  static const VipsLoad load = [] {
    VipsLoad out;
    const std::string name = "libvips.so." + std::to_string(kVipsAbi);
    std::string why;
    out.api.library = platform::open_shared_library(name, &why);
    if (!out.api.library) {
      out.error = "image support unavailable: " + why;
      return out;
    }
#define TAVRO_VIPS_LOOKUP(fn)                                                        \
  out.api.fn = reinterpret_cast<decltype(out.api.fn)>(out.api.library->symbol(#fn)); \
  if (!out.api.fn) {                                                                 \
    out.error = "image support unavailable: " + name + " has no " #fn;               \
    return out;                                                                      \
  }
    TAVRO_VIPS_FUNCTIONS(TAVRO_VIPS_LOOKUP)
#undef TAVRO_VIPS_LOOKUP
    const Vips& v = out.api;
    if (v.vips_version(3) - v.vips_version(5) != kVipsAbi) {
      out.error = "image support unavailable: " + name + " is not the libvips this was built for";
      return out;
    }
    if (v.vips_init("tavro") != 0) {
      out.error = "image support unavailable: libvips did not start";
      return out;
    }
    // The operation cache would keep decoded uploads alive and key buffer loads by address.
    v.vips_cache_set_max(0);
    v.vips_block_untrusted_set(TRUE);
    return out;
  }();
  return load;
}

// Holds one reference to an image.
class Image {
 public:
  Image(const Vips& v, VipsImage* image) : v_(&v), image_(image) {}
  ~Image() {
    if (image_) v_->g_object_unref(image_);
  }
  Image(Image&& other) noexcept : v_(other.v_), image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      if (image_) v_->g_object_unref(image_);
      v_ = other.v_;
      image_ = std::exchange(other.image_, nullptr);
    }
    return *this;
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  VipsImage* get() const { return image_; }
  int width() const { return v_->vips_image_get_width(image_); }
  int height() const { return v_->vips_image_get_height(image_); }

 private:
  const Vips* v_;
  VipsImage* image_;
};

// Throws what libvips last reported, or `fallback` when it reported nothing.
[[noreturn]] void fail(const Vips& v, const char* fallback) {
  std::string text = v.vips_error_buffer();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  throw std::runtime_error(text.empty() ? fallback : text);
}

// The image an operation made, or its error thrown.
Image made(const Vips& v, int status, VipsImage* out) {
  Image image(v, out);
  if (status != 0 || !out) fail(v, "cannot decode image");
  return image;
}

// Loads the header (pixels stay undecoded until used). The loaders borrow `data`, which
// outlives every image made from it: the callers finish all work before returning.
Image load(const Vips& v, std::string_view data) {
  const ImageFormat format = sniff_image_format(data);
  if (format == ImageFormat::kUnknown) throw std::runtime_error("cannot identify image file");
  void* buf = const_cast<char*>(data.data());
  const size_t len = data.size();
  VipsImage* out = nullptr;
  int status = -1;
  switch (format) {
    case ImageFormat::kPng:
      status = v.vips_pngload_buffer(buf, len, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                     VIPS_FAIL_ON_ERROR, kEnd);
      break;
    case ImageFormat::kJpeg:
      status = v.vips_jpegload_buffer(buf, len, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      VIPS_FAIL_ON_ERROR, kEnd);
      break;
    case ImageFormat::kGif:
      status = v.vips_gifload_buffer(buf, len, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                     VIPS_FAIL_ON_ERROR, "n", 1, kEnd);
      break;
    case ImageFormat::kWebp:
      status = v.vips_webpload_buffer(buf, len, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                      VIPS_FAIL_ON_ERROR, "n", 1, kEnd);
      break;
    case ImageFormat::kUnknown:
      break;
  }
  Image img = made(v, status, out);
  const std::string size_error = image_size_error(img.width(), img.height());
  if (!size_error.empty()) throw std::runtime_error(size_error);
  return img;
}

// Three 8-bit sRGB bands; an alpha band is dropped, not blended.
Image to_rgb(const Vips& v, Image img) {
  VipsImage* out = nullptr;
  if (v.vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB) {
    const int status = v.vips_colourspace(img.get(), &out, VIPS_INTERPRETATION_sRGB, kEnd);
    img = made(v, status, out);
  }
  if (v.vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    out = nullptr;
    const int status = v.vips_cast(img.get(), &out, VIPS_FORMAT_UCHAR, kEnd);
    img = made(v, status, out);
  }
  out = nullptr;
  if (v.vips_image_get_bands(img.get()) >= 3) {
    const int status = v.vips_extract_band(img.get(), &out, 0, "n", 3, kEnd);
    return made(v, status, out);
  }
  const int status = v.vips_extract_band(img.get(), &out, 0, kEnd);
  Image grey = made(v, status, out);
  VipsImage* bands[] = {grey.get(), grey.get(), grey.get()};
  out = nullptr;
  const int joined = v.vips_bandjoin(bands, &out, 3, kEnd);
  return made(v, joined, out);
}

Image resize_to(const Vips& v, const Image& img, int width, int height) {
  VipsImage* out = nullptr;
  const int status =
      v.vips_resize(img.get(), &out, static_cast<double>(width) / img.width(), "vscale",
                    static_cast<double>(height) / img.height(), "kernel", VIPS_KERNEL_CUBIC, kEnd);
  return made(v, status, out);
}

RgbImage to_memory(const Vips& v, Image img, int width, int height) {
  // Guards against a rounding pixel in the resize: the result is exactly width x height.
  if (img.width() != width || img.height() != height) {
    VipsImage* out = nullptr;
    const int status = v.vips_gravity(img.get(), &out, VIPS_COMPASS_DIRECTION_CENTRE, width, height,
                                      "extend", VIPS_EXTEND_COPY, kEnd);
    img = made(v, status, out);
  }
  RgbImage result;
  result.width = width;
  result.height = height;
  result.pixels.resize(static_cast<size_t>(width) * height * 3);
  size_t len = 0;
  void* mem = v.vips_image_write_to_memory(img.get(), &len);
  if (!mem) fail(v, "cannot decode image");
  std::copy_n(static_cast<const uint8_t*>(mem), std::min(len, result.pixels.size()),
              result.pixels.begin());
  v.g_free(mem);
  return result;
}

template <class Fn>
auto guarded(Fn&& fn) -> ImageResult<decltype(fn(std::declval<const Vips&>()))> {
  ImageResult<decltype(fn(std::declval<const Vips&>()))> r;
  const VipsLoad& load = vips_load();
  if (!load.error.empty()) {
    r.error = load.error;
    return r;
  }
  try {
    r.value = fn(load.api);
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  load.api.vips_error_clear();
  return r;
}

}  // namespace

ImageResult<RgbImage> cover_crop_rgb(std::string_view data, int size) {
  return guarded([&](const Vips& v) {
    Image img = to_rgb(v, load(v, data));
    const double scale =
        std::max(static_cast<double>(size) / img.width(), static_cast<double>(size) / img.height());
    const int w = std::max(size, static_cast<int>(img.width() * scale + 0.5));
    const int h = std::max(size, static_cast<int>(img.height() * scale + 0.5));
    img = resize_to(v, img, w, h);
    VipsImage* out = nullptr;
    const int status =
        v.vips_extract_area(img.get(), &out, (img.width() - size) / 2, (img.height() - size) / 2,
                            std::min(size, img.width()), std::min(size, img.height()), kEnd);
    return to_memory(v, made(v, status, out), size, size);
  });
}

ImageResult<RgbImage> stretch_rgb(std::string_view data, int width, int height) {
  return guarded([&](const Vips& v) {
    return to_memory(v, resize_to(v, to_rgb(v, load(v, data)), width, height), width, height);
  });
}

ImageResult<std::string> encode_png(const RgbImage& image) {
  return guarded([&](const Vips& v) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
      throw std::runtime_error("bad pixel buffer");
    }
    Image img(v, v.vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width,
                                              image.height, 3, VIPS_FORMAT_UCHAR));
    if (!img.get()) fail(v, "cannot encode image");
    void* buf = nullptr;
    size_t len = 0;
    if (v.vips_pngsave_buffer(img.get(), &buf, &len, "compression", 9, "strip", TRUE, kEnd) != 0)
      fail(v, "cannot encode image");
    std::string png(static_cast<const char*>(buf), len);
    v.g_free(buf);
    return png;
  });
}

bool image_codec_available() { return vips_load().error.empty(); }

}  // namespace tavro
