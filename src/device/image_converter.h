// Where face images are decoded and fitted. Uploads and image files come from outside, so on
// the running program the work is done by a short-lived helper: our own executable started
// with "--convert-image", which decodes one image, prints the result and ends. The image
// library is then never loaded into the long-running process, a crash or a hang on a
// hostile file ends only the helper, and the helper's memory is returned when it ends.
//
// Helper command line and output (standard output, one item per line):
//   --convert-image rows <image file>          the 85 deck rows, then "OK"
//   --convert-image upload <input> <output>    fits the input as an upload and writes the
//                                              PNG to <output>; then the 85 deck rows of
//                                              that PNG, then "OK"
//   --convert-image rgb <image file> <w> <h>   the image stretched to w x h: h lines of w
//                                              pixels as 6 upper-case hex digits (RRGGBB),
//                                              then "OK"
// On failure the helper prints "ERROR <text>" and ends with exit code 1.
//
// Thread contract: every converter may be used from any thread, concurrently.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_codec.h"

namespace tavro {

struct Runtime;

// An upload as stored (the 120 x 120 PNG) with the deck rows of that PNG.
struct FittedUpload {
  std::string png;
  std::vector<std::string> rows;
};

class ImageConverter {
 public:
  virtual ~ImageConverter() = default;
  // An uploaded file's bytes, cropped to fit 120 x 120 and encoded as PNG.
  virtual ImageResult<FittedUpload> fit_upload(std::string_view data) = 0;
  // An image file as the deck's 85 rows.
  virtual ImageResult<std::vector<std::string>> deck_rows(const std::filesystem::path& file) = 0;
  // An image file stretched to width x height (at most 256 x 256), as RGB pixels.
  virtual ImageResult<RgbImage> stretch_file(const std::filesystem::path& file, int width,
                                             int height) = 0;
};

// Converts in this process with the image codec.
std::shared_ptr<ImageConverter> in_process_image_converter();

struct HelperOptions {
  std::filesystem::path program;                     // our own executable
  std::vector<std::string> args{"--convert-image"};  // before the mode
  std::filesystem::path work_dir;  // where an upload's bytes are handed to the helper
  std::chrono::milliseconds time_limit{20000};
};
// Converts in a helper process per image.
std::shared_ptr<ImageConverter> helper_image_converter(HelperOptions options);

// The converter the program uses: the runtime's, else the in-process one.
ImageConverter& image_converter(Runtime& rt);

// The helper's side: `args` are those after "--convert-image". Prints its answer to
// standard output; returns the process exit code.
int run_image_helper(const std::vector<std::string>& args);

}  // namespace tavro
