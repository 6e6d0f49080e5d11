// The image codec for builds with neither libvips nor Windows: every call fails with a
// plain error, so an upload is refused and a transfer reports false; nothing else changes.
#include "platform/image_codec.h"

namespace tavro {
namespace {
constexpr const char* kUnsupported = "image decoding is not supported in this build";
}

ImageResult<RgbImage> cover_crop_rgb(std::string_view, int) { return {{}, kUnsupported}; }
ImageResult<RgbImage> stretch_rgb(std::string_view, int, int) { return {{}, kUnsupported}; }
ImageResult<std::string> encode_png(const RgbImage&) { return {{}, kUnsupported}; }
bool image_codec_available() { return false; }

}  // namespace tavro
