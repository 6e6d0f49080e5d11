// Upload progress read from the tool's output lines: the uploader's real lines in both of
// its forms, and lines that carry no progress.
#include <gtest/gtest.h>

#include "firmware/flash_progress.h"

namespace tavro {
namespace {

TEST(FlashProgress, ReadsTheWholePercentageOfProgressLines) {
  const struct {
    const char* line;
    std::optional<int> percent;
  } cases[] = {
      {"Writing at 0x00010000 45%", 45},
      {"Compressed 12%", 12},
      // The uploader's lines: a space before "%" (older), a decimal part (newer).
      {"Writing at 0x00010000... (45 %)", 45},
      {"Writing at 0x000f0e03... (100 %)", 100},
      {"Writing at 0x0001a4c2 [=====>      ]  12.5% 81920/655360 bytes...", 12},
      {"Writing at 0x00040000 [==============================] 100.0% 178901/178901 bytes...", 100},
      {"Writing at 0x00010000... (0 %)", 0},
      // No percentage, or not a progress line.
      {"Compressed 940304 bytes to 602887...", std::nullopt},
      {"Writing at 0x00010000...", std::nullopt},
      {"Sketch uses 312345 bytes (23%) of program storage space.", std::nullopt},
      {"Wrote 312345 bytes (178901 compressed) at 0x00010000 in 4.1 seconds", std::nullopt},
      {"writing at 0x0 (45 %)", std::nullopt},
      {"Writing at % 45", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flash_progress_percent(c.line), c.percent) << c.line;
  }
}

}  // namespace
}  // namespace tavro
