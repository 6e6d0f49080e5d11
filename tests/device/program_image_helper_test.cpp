// The program's own image helper, started as the program starts it: its executable with
// "--convert-image", on this OS's child process seam and image codec.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/image_converter.h"
#include "image_test_support.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

TEST(ProgramImageHelper, ConvertsLikeTheCodecAndReportsItsRefusal) {
  const char* source = std::getenv("TAVRO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path image = fs::path(source) / "web" / "static" / "uploads" / "def_play.png";
  testing::TempDir dir;
  HelperOptions options;
  options.program = TAVRO_PROGRAM;
  options.work_dir = dir / "work";
  auto helper = helper_image_converter(options);
  auto here = in_process_image_converter();

  auto rows = helper->deck_rows(image);
  ASSERT_TRUE(rows.ok()) << rows.error;
  EXPECT_EQ(rows.value, here->deck_rows(image).value);
  auto icon = helper->stretch_file(image, 16, 12);
  ASSERT_TRUE(icon.ok()) << icon.error;
  EXPECT_EQ(icon.value.pixels, here->stretch_file(image, 16, 12).value.pixels);

  testing::write_file(dir / "fake.png", "not an image");
  const auto refused = helper->deck_rows(dir / "fake.png");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error, here->deck_rows(dir / "fake.png").error);
}

}  // namespace
}  // namespace tavro
