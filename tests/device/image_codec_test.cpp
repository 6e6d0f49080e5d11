// Decoding and fitting with the real codec (libvips).
#include <gtest/gtest.h>

#include "device/face_image.h"
#include "image_fixtures.h"
#include "platform/image_codec.h"

namespace tavro {
namespace {

using testing::bomb_png;
using testing::encode;
using testing::make_image;
using testing::many_frame_gif;
using Px = std::array<uint8_t, 4>;

// Reads three bytes at p, so p must point at an RGB pixel. The default tolerance of 12 leaves room
// for resampling and lossy coding, and `where` names the sample in a failure.
void expect_near(const uint8_t* p, int r, int g, int b, const std::string& where, int tol = 12) {
  EXPECT_NEAR(p[0], r, tol) << where;
  EXPECT_NEAR(p[1], g, tol) << where;
  EXPECT_NEAR(p[2], b, tol) << where;
}

TEST(ImageCodec, CoverCropTakesTheMiddle) {
  // 300 x 200: 50-column red and blue bands outside, green in the middle 200 columns, with a
  // white top and bottom row. Scaled to 180 x 120, the bands are exactly the overhang.
  const auto src = make_image(300, 200, 3, [](int x, int y) -> Px {
    // The scale is 120 / 200 = 0.6, which leaves 60 surplus columns, 30 on each side. Those are 30
    // / 0.6 = 50 source columns, the width of each coloured band.
    if (y == 0 || y == 199) return {255, 255, 255, 255};
    if (x < 50) return {255, 0, 0, 255};
    if (x >= 250) return {0, 0, 255, 255};
    return {0, 255, 0, 255};
  });
  for (const char* suffix : {".png", ".jpg[Q=95]", ".webp[lossless]"}) {
    auto r = cover_crop_rgb(encode(src, suffix), STORE_IMAGE_SIZE);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.value.width, 120);
    ASSERT_EQ(r.value.height, 120);
    // Columns 2 and 117 lie just inside the crop, so a crop shifted by a few columns shows red or
    // blue there. The wide tolerance of 40 allows for the bands bleeding in while scaling.
    for (int x : {2, 60, 117})
      expect_near(r.value.at(x, 60), 0, 255, 0, suffix + std::to_string(x), 40);
    // The white rows survive at the top and bottom (nothing is cut vertically).
    EXPECT_GT(r.value.at(60, 0)[0], 120) << suffix;
    // Red is 0 in the green field, so a high value here comes from the white row. One source row
    // covers 0.6 of an output row, about 153 with plain averaging, hence a bound of 120 and not
    // 255.
    EXPECT_GT(r.value.at(60, 119)[0], 120) << suffix;
  }
}

TEST(ImageCodec, StretchIgnoresAspectAndDropsAlpha) {
  // 64 x 32, left half red, right half blue; alpha 0 everywhere on the right: the colour
  // must stay blue (dropped), not turn black (blended).
  const auto src = make_image(64, 32, 4, [](int x, int) -> Px {
    return x < 32 ? Px{255, 0, 0, 255} : Px{0, 0, 255, 0};
  });
  auto r = stretch_rgb(encode(src, ".png"), 85, 85);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.value.width, 85);
  ASSERT_EQ(r.value.height, 85);
  // The seam falls at column 42.5, so 5 and 80 are clear of any blending. The first and last rows
  // are sampled because keeping the 2:1 shape would leave bars there.
  for (int y : {0, 42, 84}) {
    expect_near(r.value.at(5, y), 255, 0, 0, "left " + std::to_string(y));
    expect_near(r.value.at(80, y), 0, 0, 255, "right " + std::to_string(y));
  }
}

TEST(ImageCodec, GreyAnd16BitInputsBecomeRgb) {
  // With one band, make_image keeps just the first value, so 200 is the grey level and the zeros
  // are dropped. Decoding has to repeat it in all three channels.
  const auto grey = make_image(10, 10, 1, [](int, int) -> Px { return {200, 0, 0, 0}; });
  auto r = stretch_rgb(encode(grey, ".png"), 85, 85);
  ASSERT_TRUE(r.ok()) << r.error;
  expect_near(r.value.at(40, 40), 200, 200, 200, "grey", 2);

  // Multiplying by 257 spreads 0..255 over 0..65535: 255 becomes 65535 and 128 becomes 32896,
  // whose high byte is 128 again. linear() yields floats, hence the second cast, and the copy tags
  // the pixels as 16-bit RGB.
  const auto wide =
      make_image(10, 10, 3,
                 [](int, int) -> Px {
                   return {255, 128, 0, 0};
                 })
          .cast(VIPS_FORMAT_USHORT)
          .linear(257, 0)
          .cast(VIPS_FORMAT_USHORT)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  r = stretch_rgb(encode(wide, ".png"), 85, 85);
  ASSERT_TRUE(r.ok()) << r.error;
  expect_near(r.value.at(40, 40), 255, 128, 0, "16-bit", 2);
}

TEST(ImageCodec, AnimatedGifGivesItsFirstFrame) {
  auto r = stretch_rgb(many_frame_gif(5000), 85, 85);
  ASSERT_TRUE(r.ok()) << r.error;
  // Tolerance 0, since mixing in even a little of a later frame would be an error.
  expect_near(r.value.at(42, 42), 255, 0, 0, "frame 0", 0);
}

TEST(ImageCodec, RefusesWhatIsNotASupportedImage) {
  const std::string png = testing::solid_png(20, 20, 1, 2, 3);
  struct Case {
    const char* what;
    std::string data;
  };
  // The last row has 50,010,000 pixels, just 10,000 more than 10000 x 5000, so it holds the size
  // limit tightly from above.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "hello, this is not an image"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"},
      {"bmp", "BM" + std::string(60, '\0')},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png signature only", png.substr(0, 8)},
      {"decompression bomb", bomb_png(100000, 100000)},
      {"bomb just over the limit", bomb_png(10000, 5001)},
  };
  for (const Case& c : cases) {
    auto r = cover_crop_rgb(c.data, STORE_IMAGE_SIZE);
    EXPECT_FALSE(r.ok()) << c.what;
    auto s = stretch_rgb(c.data, 85, 85);
    EXPECT_FALSE(s.ok()) << c.what;
  }
  // A refusal alone could come from a failed decode. The message shows that the size check made
  // it.
  EXPECT_NE(cover_crop_rgb(bomb_png(100000, 100000), 120).error.find("too large"),
            std::string::npos);
}

TEST(ImageCodec, PngRoundTripIsLossless) {
  // Red climbs to 34 * 7 = 238 without wrapping and green falls to 221, so all 35 pixels differ
  // and any reordering shows. A row is 21 bytes, so padding to a multiple of four would show too.
  RgbImage img{7, 5, {}};
  for (int i = 0; i < 35; ++i)
    img.pixels.insert(img.pixels.end(), {uint8_t(i * 7), uint8_t(255 - i), 9});
  auto png = encode_png(img);
  ASSERT_TRUE(png.ok()) << png.error;
  EXPECT_EQ(png.value.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // libvips reads from this buffer without copying it, so png has to outlive back.
  auto back = vips::VImage::new_from_buffer(png.value.data(), png.value.size(), "");
  EXPECT_EQ(back.width(), 7);
  EXPECT_EQ(back.bands(), 3);
  size_t len = 0;
  void* mem = back.write_to_memory(&len);
  EXPECT_EQ(std::string(static_cast<char*>(mem), len),
            std::string(img.pixels.begin(), img.pixels.end()));
  // write_to_memory hands over a GLib allocation that the caller frees. The checks before it are
  // EXPECTs, so a mismatch still reaches this line.
  g_free(mem);
}

}  // namespace
}  // namespace tavro
