// tavro-default-face-rows <folder>: makes the deck rows of every default image (def_*.png) in
// the folder and writes them beside it as <name>.rows (device/face_cache.h), which the
// program reads instead of converting a default image. Run by the "default_face_rows" build
// target after a default image changes; the rows are committed with the images.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/face_cache.h"
#include "device/image_converter.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavro-default-face-rows <folder of def_*.png>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::vector<fs::path> images;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("def_", 0) == 0 && it->path().extension() == ".png")
      images.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "cannot list %s: %s\n", folder.string().c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(images.begin(), images.end());
  const auto converter = tavro::in_process_image_converter();
  for (const fs::path& image : images) {
    const std::string name = image.filename().string();
    auto rows = converter->deck_rows(image);
    if (!rows.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), rows.error.c_str());
      return 1;
    }
    std::ifstream in(image, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::ofstream out(folder / (name + ".rows"), std::ios::binary | std::ios::trunc);
    out << tavro::default_face_rows_text(name, bytes.str(), rows.value);
    if (!in || !out.flush()) {
      std::fprintf(stderr, "%s: cannot write its rows\n", name.c_str());
      return 1;
    }
  }
  std::printf("%zu default images\n", images.size());
  return 0;
}
