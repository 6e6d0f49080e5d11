// The image codec through its interface only, so the same checks run on every codec
// (libvips natively, the Windows Imaging Component under wine), and the portable pixel code
// beneath the Windows one.
#include <gtest/gtest.h>

#include "image_bytes.h"
#include "platform/image_codec.h"
#include "platform/image_pixels.h"

namespace tavro {
namespace {

using testing::bomb_png;

using Colour = std::array<uint8_t, 3>;

// Calls colour(x, y) row by row from the top left and appends three bytes for each pixel, without
// padding between rows. A width or height of zero gives an image without pixels.
template <class Fn>
RgbImage make(int width, int height, Fn colour) {
  RgbImage img{width, height, {}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Colour c = colour(x, y);
      img.pixels.insert(img.pixels.end(), c.begin(), c.end());
    }
  return img;
}

// The tolerance applies to each channel on its own; 0 asks for the exact colour.
void expect_colour(const RgbImage& img, int x, int y, Colour want, int tol,
                   const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(img.at(x, y)[c], want[c], tol) << where;
}

TEST(ImageCodecPortable, PngRoundTripsThroughTheDecoder) {
  const RgbImage img = make(7, 5, [](int x, int y) {
    // The largest values, 216, 255 and 238, fit in a byte, so nothing wraps and neighbouring
    // pixels differ clearly.
    return Colour{uint8_t(x * 36), uint8_t(255 - y * 50), uint8_t((x * 5 + y) * 7)};
  });
  auto png = encode_png(img);
  ASSERT_TRUE(png.ok()) << png.error;
  ASSERT_EQ(png.value.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // No metadata: no text, EXIF, colour profile or time chunk.
  for (size_t at = 8; at + 8 <= png.value.size();) {
    const std::string type = png.value.substr(at + 4, 4);
    for (const char* meta : {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "tIME"}) EXPECT_NE(type, meta);
    // Read as unsigned bytes, since a plain char may be negative and would spoil the length.
    const auto* len = reinterpret_cast<const uint8_t*>(&png.value[at]);
    // A chunk is a big-endian length, a four-byte type, the data and a four-byte CRC, and the
    // length counts the data alone. IHDR holds 13 bytes, so the step from offset 8 leads to 33.
    at += 12 + ((size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3]);
  }
  // Stretching to the image's own size should change nothing, so a difference of 1 leaves room for
  // rounding and no more.
  auto back = stretch_rgb(png.value, 7, 5);
  ASSERT_TRUE(back.ok()) << back.error;
  ASSERT_EQ(back.value.width, 7);
  ASSERT_EQ(back.value.height, 5);
  for (size_t i = 0; i < img.pixels.size(); ++i)
    EXPECT_NEAR(back.value.pixels[i], img.pixels[i], 1) << "byte " << i;

  // A 3x3 image needs 27 bytes. With 5 the encoder has to refuse instead of reading past the end.
  EXPECT_FALSE(encode_png(RgbImage{3, 3, std::vector<uint8_t>(5)}).ok());
}

TEST(ImageCodecPortable, CoverCropKeepsTheMiddle) {
  const Colour red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255};
  // The outer bands are exactly the overhang once the short side is scaled to 120.
  const RgbImage wide = make(300, 200, [&](int x, int) {
    return x < 50 ? red : x >= 250 ? blue : green;
  });
  const RgbImage tall = make(200, 300, [&](int, int y) {
    return y < 50 ? red : y >= 250 ? blue : green;
  });
  for (const auto& [name, src] : {std::pair{"wide", wide}, std::pair{"tall", tall}}) {
    // 300x200 scaled to a short side of 120 is 180x120. The crop removes 30 columns on each side,
    // which are 50 in the source, exactly the red and the blue band. The tall image works the same
    // way with rows.
    auto r = cover_crop_rgb(encode_png(src).value, 120);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error;
    ASSERT_EQ(r.value.width, 120) << name;
    ASSERT_EQ(r.value.height, 120) << name;
    // The samples stay one pixel inside the border, and the tolerance is wide, because scaling
    // blends some of the band's colour into the edge.
    for (int a : {1, 60, 118}) {
      for (int b : {1, 60, 118}) expect_colour(r.value, a, b, green, 40, name);
    }
  }
}

TEST(ImageCodecPortable, AlphaIsDroppedAndGifGivesItsFirstFrame) {
  // Left pixel opaque red, right pixel fully transparent blue: blue stays blue.
  const std::string png = testing::rgba_png(2, 1, {255, 0, 0, 255, 0, 0, 255, 0});
  auto r = stretch_rgb(png, 2, 1);
  ASSERT_TRUE(r.ok()) << r.error;
  expect_colour(r.value, 0, 0, {255, 0, 0}, 0, "opaque");
  expect_colour(r.value, 1, 0, {0, 0, 255}, 0, "transparent");

  // The later frames are blue, so red can only come from the first.
  auto gif = stretch_rgb(testing::many_frame_gif(3), 4, 4);
  ASSERT_TRUE(gif.ok()) << gif.error;
  expect_colour(gif.value, 2, 2, {255, 0, 0}, 0, "frame 0");
}

TEST(ImageCodecPortable, RefusesWhatIsNotADecodableImage) {
  const std::string png = encode_png(make(20, 20, [](int, int) { return Colour{1, 2, 3}; })).value;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "hello, this is not an image"},
      {"bmp", "BM" + std::string(60, '\0')},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png signature only", png.substr(0, 8)},
      {"huge canvas", bomb_png(100000, 100000)},
      {"canvas just over the limit", bomb_png(10000, 5001)},
  };
  // Both entry points must refuse the same inputs, since each one decodes the data itself.
  for (const auto& [what, data] : cases) {
    EXPECT_FALSE(cover_crop_rgb(data, 120).ok()) << what;
    EXPECT_FALSE(stretch_rgb(data, 85, 85).ok()) << what;
  }
  // The file has far too little pixel data as well, so the message is checked to show that the
  // declared size caused the refusal. The product, 10,000,000,000 pixels, does not fit in 32 bits.
  EXPECT_NE(stretch_rgb(bomb_png(100000, 100000), 85, 85).error.find("too large"),
            std::string::npos);
}

TEST(ImagePixels, HeadersDeclareTheirCanvas) {
  using std::string;
  const string gif_screen("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
  // Sizes are little-endian, so 60 EA is 0xEA60. A frame may be larger than the 1x1 screen, and
  // then the frame's size is the one to report.
  const string gif_frame("\x2c\x00\x00\x00\x00\x60\xea\x60\xea\x00", 10);  // 60000 x 60000
  // The APP0 length of 4 includes its own two bytes. The frame header gives the height first: 01
  // 2C is 300, then 02 58 is 600.
  const string jpeg = string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8) +      // APP0, skipped
                      string("\xFF\xC2\x00\x0B\x08\x01\x2C\x02\x58\x01\x01\x11\x00", 13);
  // The RIFF and chunk sizes stay zero, so the dimensions have to be found without relying on
  // them.
  auto webp = [](const string& chunk, const string& body) {
    return "RIFF" + string(4, '\0') + "WEBP" + chunk + string(4, '\0') + body + string(10, '\0');
  };
  struct Case {
    const char* what;
    string data;
    int64_t width, height;
  };
  // Extended and lossless WebP store each dimension minus one: FF 3F is 16383 and means 16384.
  // Lossy WebP stores the size itself, so 40 01 is 320.
  const std::vector<Case> cases = {
      {"png", bomb_png(100000, 3), 100000, 3},
      {"gif screen", gif_screen + ";", 1, 1},
      {"gif frame past the screen", gif_screen + gif_frame, 60000, 60000},
      {"jpeg progressive", jpeg, 600, 300},
      {"webp extended", webp("VP8X", string(4, '\0') + string("\xff\x3f\x00\x01\x00\x00", 6)),
       16384, 2},
      {"webp lossless", webp("VP8L", string("\x2f\xff\x3f\x00\x00", 5)), 16384, 1},
      {"webp lossy", webp("VP8 ", string("\0\0\0\x9d\x01\x2a\x40\x01\xf0\x00", 10)), 320, 240},
  };
  for (const Case& c : cases) {
    auto size = declared_image_size(c.data, sniff_image_format(c.data));
    ASSERT_TRUE(size.has_value()) << c.what;
    EXPECT_EQ(size->width, c.width) << c.what;
    EXPECT_EQ(size->height, c.height) << c.what;
  }
  // A signature without a header gives no size, and neither does a JPEG whose scan starts before
  // any frame header.
  EXPECT_FALSE(declared_image_size(string("\x89PNG\r\n\x1a\n", 8), ImageFormat::kPng));
  EXPECT_FALSE(declared_image_size(string("\xFF\xD8\xFF\xDA", 4), ImageFormat::kJpeg));
  EXPECT_NE(image_size_error(60000, 60000).find("too large"), string::npos);
  // An empty string means that the size is accepted.
  EXPECT_EQ(image_size_error(1, 1), "");
  EXPECT_EQ(image_size_error(0, 5), "image has no pixels");
}

TEST(ImagePixels, FlatStaysFlatAndARampStaysMonotonic) {
  const RgbImage flat = make(37, 23, [](int, int) { return Colour{10, 200, 99}; });
  // The filter weights must add up to one at every position, borders included, or a flat colour
  // would shift. The sizes cover shrinking, enlarging and both at once.
  for (const RgbImage& r : {resize_cubic(flat, 5, 9), resize_cubic(flat, 85, 85),
                            resize_cubic(flat, 370, 2), cover_crop(flat, 50)}) {
    for (size_t i = 0; i < r.pixels.size(); i += 3) {
      ASSERT_EQ(Colour({r.pixels[i], r.pixels[i + 1], r.pixels[i + 2]}), (Colour{10, 200, 99}))
          << r.width << "x" << r.height << " at " << i / 3;
    }
  }

  // The last column is 15 * 17 = 255, so the ramp spans the whole byte range and any overshoot of
  // the cubic filter has to be clamped, not wrapped.
  const RgbImage ramp = make(16, 3, [](int x, int) { return Colour{uint8_t(x * 17), 0, 0}; });
  const RgbImage up = resize_cubic(ramp, 32, 6);
  ASSERT_EQ(up.width, 32);
  ASSERT_EQ(up.height, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 1; x < 32; ++x) EXPECT_LE(up.at(x - 1, y)[0], up.at(x, y)[0]) << x << "," << y;
  // A resize that flattened the ramp would still pass the order check, so the ends must also stay
  // near 0 and 255.
  EXPECT_LT(up.at(0, 0)[0], 10);
  EXPECT_GT(up.at(31, 0)[0], 245);
}

}  // namespace
}  // namespace tavro
