// Feeds the input, as serial bytes, to the deck firmware on a virtual deck that runs on this
// thread with a virtual clock (delays and timeouts take no time) and a calibration that
// completes at once, so WIPE, CALIB and the countdown end too. Every input starts from a
// fresh flash store with a valid calibration, small enough for the storage-full recovery to
// be reachable. Input is handed over in slices, so lines after a restart are still run.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "board.h"

namespace {

const std::filesystem::path& flash_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-fuzz-sim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::sim;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(flash_dir(), ec))
    std::filesystem::remove_all(e.path(), ec);
  Board::seed_calibration(flash_dir());

  BoardOptions options;
  options.flash_dir = flash_dir();
  options.capacity = 48 * 1024;  // the calibration and two face images
  options.virtual_time = true;
  options.auto_calibrate = true;
  options.image_heap = size % 2 == 0;  // both ways of pushing an image
  Board board(options);
  board.run_until_idle(1);

  constexpr size_t SLICE = 2048;
  for (size_t at = 0; at < size; at += SLICE) {
    size_t n = std::min(SLICE, size - at);
    board.host_write(std::string_view(reinterpret_cast<const char*>(data) + at, n));
    board.run_until_idle();
    board.host_read(std::chrono::milliseconds(0));
  }
  return 0;
}
