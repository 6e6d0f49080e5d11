// An image converter for the tests that counts its calls and answers with rows of one
// digit, or fails when the test says the codec must not be needed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "device/face_image.h"
#include "device/image_converter.h"

namespace tavro::testing {

class ScriptedConverter : public ImageConverter {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<char> digit{'A'};

  static std::vector<std::string> rows_of(char d) {
    return std::vector<std::string>(FACE_IMAGE_SIZE, std::string(FACE_IMAGE_SIZE * 4, d));
  }

  ImageResult<FittedUpload> fit_upload(std::string_view) override {
    ++calls;
    ImageResult<FittedUpload> r;
    if (fail) r.error = "the codec was needed";
    r.value.png = "not checked";
    r.value.rows = rows_of(digit);
    return r;
  }
  ImageResult<std::vector<std::string>> deck_rows(const std::filesystem::path&) override {
    ++calls;
    ImageResult<std::vector<std::string>> r;
    if (fail) r.error = "the codec was needed";
    r.value = rows_of(digit);
    return r;
  }
  ImageResult<RgbImage> stretch_file(const std::filesystem::path&, int width, int height) override {
    ++calls;
    ImageResult<RgbImage> r;
    if (fail) r.error = "the codec was needed";
    r.value =
        RgbImage{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
    return r;
  }
};

}  // namespace tavro::testing
