// EMBEDDED_FIRMWARE is the sketch file, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/embedded_firmware.h"
#include "test_support.h"

namespace tavro::testing {
namespace {

// Compares the embedded text with the sketch read from the tree that TAVRO_SOURCE_DIR names, so
// that variable must be set. The emptiness check keeps two empty texts from passing as equal.
TEST(EmbeddedFirmware, IsTheSketchFile) {
  const char* src = std::getenv("TAVRO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string sketch = read_file(std::filesystem::path(src) / "firmware/Firmware/Firmware.ino");
  ASSERT_FALSE(sketch.empty());
  EXPECT_EQ(std::string(EMBEDDED_FIRMWARE), sketch);
  EXPECT_NE(EMBEDDED_FIRMWARE.find("void processCommand(String cmd)"), std::string_view::npos);
}

}  // namespace
}  // namespace tavro::testing
