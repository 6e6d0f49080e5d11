// The deck's image form, the image id, the store's file rules and the multipart parser:
// the parts that need no image library.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "device/face_image.h"
#include "device/image_store.h"
#include "http/multipart.h"
#include "test_support.h"

namespace tavro {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ImageId, CutAtFirstDotAndSixteenCharacters) {
  // The dot is cut first and the length second: "def_discord_unmute" has 18 characters and loses
  // "te". Longer names that agree in their first 16 characters therefore share an id, and a
  // leading dot gives an empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"def_discord_unmute.png", "def_discord_unmu"},       {"a.b.png", "a"},
      {"0123456789abcdef.png", "0123456789abcdef"},         {"noextension", "noextension"},
      {"a_very_long_name_without_dot", "a_very_long_name"}, {".hidden", ""},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(image_id_for(name), id) << name;
}

TEST(FaceRows, Rgb565OfKnownPixels) {
  EXPECT_EQ(rgb565(255, 255, 255), 0xFFFF);
  EXPECT_EQ(rgb565(255, 0, 0), 0xF800);
  EXPECT_EQ(rgb565(0, 255, 0), 0x07E0);
  EXPECT_EQ(rgb565(0, 0, 255), 0x001F);
  EXPECT_EQ(rgb565(7, 3, 7), 0x0000);  // bits below the kept ones vanish
  // The lowest kept bit of each channel: 1 << 11 | 1 << 5 | 1 = 0x0821.
  EXPECT_EQ(rgb565(8, 4, 8), 0x0821);
  // Red 0x12 >> 3 = 2, green 0x34 >> 2 = 13 and blue 0x56 >> 3 = 10, so 0x1000 | 0x01A0 | 0x000A =
  // 0x11AA.
  EXPECT_EQ(rgb565(0x12, 0x34, 0x56), 0x11AA);
}

RgbImage solid(int n, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage img{n, n, {}};
  for (int i = 0; i < n * n; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

TEST(FaceRows, RowsAreUpperCaseHexMostSignificantDigitFirst) {
  RgbImage img = solid(FACE_IMAGE_SIZE, 255, 255, 255);
  // Pixel (42, 42) = (0x12, 0x34, 0x56) -> 0x11AA; pixel (43, 42) = (0xA8, 0xFC, 0xF8) -> 0xAFFF.
  auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Pixels are stored row by row, three bytes each, without padding.
    uint8_t* p = &img.pixels[(y * FACE_IMAGE_SIZE + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  set(42, 42, 0x12, 0x34, 0x56);
  set(43, 42, 0xA8, 0xFC, 0xF8);
  const auto rows = face_rows(img);
  ASSERT_EQ(rows.size(), 85u);
  // 85 pixels of four digits make 340 characters.
  const std::regex hex("[0-9A-F]{340}");
  for (const auto& row : rows) EXPECT_TRUE(std::regex_match(row, hex));
  // Eight digits cover both neighbouring pixels, so this checks their order as well as the digit
  // order. With the bytes of each pixel swapped it would read "AA11FFAF".
  EXPECT_EQ(rows[42].substr(42 * 4, 8), "11AAAFFF");
  EXPECT_EQ(rows[42].substr(0, 4), "FFFF");  // the middle row's ends are inside the mask
  EXPECT_EQ(rows[0].substr(42 * 4, 4), "FFFF");
}

TEST(FaceRows, MaskBlackensTheCornersOnly) {
  // The input is white throughout, so any black pixel in the rows was put there by the mask.
  const auto rows = face_rows(solid(FACE_IMAGE_SIZE, 255, 255, 255));
  ASSERT_EQ(rows.size(), 85u);
  auto px = [&](int x, int y) { return rows[y].substr(x * 4, 4); };
  for (auto [x, y] :
       std::vector<std::pair<int, int>>{{0, 0}, {84, 0}, {0, 84}, {84, 84}, {3, 3}, {81, 81}}) {
    EXPECT_EQ(px(x, y), "0000") << x << "," << y;
  }
  for (auto [x, y] :
       std::vector<std::pair<int, int>>{{42, 0}, {0, 42}, {84, 42}, {42, 84}, {16, 16}, {68, 68}}) {
    EXPECT_EQ(px(x, y), "FFFF") << x << "," << y;
  }
  // Hard-edged and symmetric in both axes.
  const FaceMask& m = face_mask();
  for (int y = 0; y < 85; ++y) {
    for (int x = 0; x < 85; ++x) {
      const uint8_t v = m[y * 85 + x];
      EXPECT_TRUE(v == 0 || v == 255);
      // Mirroring left to right, top to bottom and across the diagonal together make all four
      // corners the same shape, so a change to one corner must be made to all.
      EXPECT_EQ(v, m[y * 85 + (84 - x)]);
      EXPECT_EQ(v, m[(84 - y) * 85 + x]);
      EXPECT_EQ(v, m[x * 85 + y]);
    }
  }
  // An image of the wrong size gives no rows at all; it is neither scaled nor padded, so callers
  // have to fit it to 85 x 85 first.
  EXPECT_TRUE(face_rows(solid(84, 1, 2, 3)).empty());
}

TEST(ImageStore, PlainFileNames) {
  // "..png" is allowed: two leading dots do no harm unless they are the whole name, as in the
  // refused "..".
  for (const char* ok : {"a.png", "def_play.png", "0123456789abcdef.png", "..png", "a b.jpg"})
    EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  for (const char* bad :
       {"", ".", "..", "../config.json", "a/b.png", "a\\b.png", "C:x.png", "/etc/passwd"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  // The explicit length keeps the zero byte in the view. Built from a plain C string, it would end
  // at "a" and test nothing.
  EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

TEST(ImageStore, NewUploadNameIsSixteenHexOfAVersion4Uuid) {
  // 12 + 1 + 3 gives 16 hex digits, with the UUID's version digit 4 in the 13th place. Sixteen is
  // also where image_id_for cuts, so the whole stem survives as the image id.
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}\\.png");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string n = new_upload_name();
    EXPECT_TRUE(std::regex_match(n, form)) << n;
    seen.insert(n);
  }
  // The set drops duplicates, so a repeated name would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ImageStore, FindSearchOrder) {
  TempDir dir;
  const Paths paths = Paths::with(dir / "base", dir / "data");
  write_file(paths.UPLOAD_FOLDER / "abc.jpg", "x");
  write_file(paths.UPLOAD_FOLDER / "abcd.png", "x");
  write_file(default_image_folder(paths) / "abcz.png", "x");
  write_file(default_image_folder(paths) / "def_play.png", "x");
  write_file(default_image_folder(paths) / "def_discord_unmute.png", "x");
  EXPECT_EQ(find_image_file(paths, "abcd"), "abcd.png");  // exact name first
  // Both "abc.jpg" and "abcd.png" start with "abc"; the dot sorts before "d", so the first wins.
  // "abcz.png" matches too, but sits in the default folder, which comes later.
  EXPECT_EQ(find_image_file(paths, "abc"), "abc.jpg");    // then uploads by prefix, sorted
  write_file(paths.UPLOAD_FOLDER / "abc.png", "x");
  // In sorted order "abc.jpg" would still come first. The new file wins because the id plus ".png"
  // is tried as an exact name before any prefix.
  EXPECT_EQ(find_image_file(paths, "abc"), "abc.png");
  EXPECT_EQ(find_image_file(paths, "abcz"), "abcz.png");  // then the default folder
  // The id was cut to 16 characters, so no exact name fits and only the prefix search can find the
  // full file name.
  EXPECT_EQ(find_image_file(paths, "def_discord_unmu"), "def_discord_unmute.png");
  EXPECT_EQ(find_image_file(paths, "def_play"), "def_play.png");
  EXPECT_EQ(find_image_file(paths, "nothing"), "");
  EXPECT_EQ(find_image_file(paths, "../data"), "");
  // An empty id is a prefix of every file name, so it has to be turned away before the search or
  // it would return an arbitrary image.
  EXPECT_EQ(find_image_file(paths, ""), "");
}

TEST(ImageStore, ListingNewestFirstImagesOnly) {
  TempDir dir;
  const Paths paths = Paths::with(dir / "base", dir / "data");
  const auto now = std::filesystem::file_time_type::clock::now();
  const std::vector<std::string> names = {"old.png",  "mid.JPG",   "new.webp",
                                          "anim.gif", "notes.txt", "x.jpeg"};
  // Each file is made an hour younger than the one before, from 100 hours old down to 95, so the
  // expected listing is this order reversed, less the text file.
  for (size_t i = 0; i < names.size(); ++i) {
    write_file(paths.UPLOAD_FOLDER / names[i], "x");
    std::filesystem::last_write_time(paths.UPLOAD_FOLDER / names[i],
                                     now - std::chrono::hours(100 - i));
  }
  // A directory with an image extension, and the newest entry of all: listed by name alone, it
  // would come first.
  std::filesystem::create_directories(paths.UPLOAD_FOLDER / "dir.png");
  write_file(default_image_folder(paths) / "def_play.png", "x");
  std::vector<std::string> listed;
  std::string error;
  ASSERT_TRUE(list_uploaded_images(paths, &listed, &error)) << error;
  EXPECT_EQ(listed,
            (std::vector<std::string>{"x.jpeg", "anim.gif", "new.webp", "mid.JPG", "old.png"}));

  // A folder that cannot be read is reported as an error, so callers can tell it from an empty
  // one.
  const Paths missing = Paths::with(dir / "base", dir / "nowhere");
  EXPECT_FALSE(list_uploaded_images(missing, &listed, &error));
  EXPECT_FALSE(error.empty());
}

// --- multipart -------------------------------------------------------------------------

const std::string kType = "multipart/form-data; boundary=XyZ";

// The final CRLF belongs to the next delimiter and not to the data. Callers add the closing
// "--XyZ--" themselves, and separate several headers with CRLF but leave the last one bare.
std::string part(const std::string& headers, const std::string& data) {
  return "--XyZ\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

TEST(Multipart, ParsesFieldsAndBinaryFiles) {
  // The bytes hold a zero and a line that is one letter short of the delimiter; neither may end
  // the data. sizeof less one keeps the embedded zero and drops the terminator.
  static constexpr char kBinary[] = "\x89PNG\r\n\x1a\n\0\r\n--Xy\r\n";
  const std::string binary(kBinary, sizeof kBinary - 1);
  const std::string body =
      "preamble\r\n" + part("Content-Disposition: form-data; name=\"id\"", "7") +
      part(
          "Content-Disposition: form-data; name=\"image\"; filename=\"a \\\"b\\\".png\"\r\n"
          "Content-Type: image/png",
          binary) +
      "--XyZ--\r\nepilogue";
  MultipartForm form;
  std::string error;
  ASSERT_TRUE(parse_multipart(kType, body, &form, &error)) << error;
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.field("id")->data, "7");
  // The "id" part has no filename, so file() does not return it although field() does.
  EXPECT_EQ(form.file("id"), nullptr);
  const MultipartPart* f = form.file("image");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "a \"b\".png");
  EXPECT_EQ(f->content_type, "image/png");
  EXPECT_EQ(f->data, binary);

  // Media type, parameter order, a quoted boundary and lower-case header names may all vary, and
  // the closing delimiter needs no CRLF after it. The form is reused on purpose: an empty "id"
  // below shows that the earlier "7" is gone.
  EXPECT_TRUE(parse_multipart("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"",
                              part("content-disposition: form-data; name=\"id\"", "") + "--XyZ--",
                              &form, &error))
      << error;
  EXPECT_EQ(form.field("id")->data, "");
}

TEST(Multipart, RefusesBrokenBodies) {
  const std::string good = part("Content-Disposition: form-data; name=\"id\"", "7");
  struct Case {
    const char* what;
    std::string type;
    std::string body;
  };
  // Rows about bad headers, such as "no Content-Disposition", still end in "--XyZ--", so a missing
  // close cannot be what refuses them. The boundary of 71 characters is one over the 70 that RFC
  // 2046 allows.
  const std::vector<Case> cases = {
      {"no closing delimiter", kType, good},
      {"cut inside the data", kType, good.substr(0, good.size() - 5)},
      {"cut inside the headers", kType, good.substr(0, 20)},
      {"empty body", kType, ""},
      {"no boundary parameter", "multipart/form-data", good + "--XyZ--"},
      {"empty boundary", "multipart/form-data; boundary=", good + "--XyZ--"},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"not multipart", "application/json", "{}"},
      {"no Content-Type", "", good + "--XyZ--"},
      {"huge part headers", kType,
       part("Content-Disposition: form-data; name=\"id\"\r\nX-Pad: " + std::string(9000, 'a'),
            "7") +
           "--XyZ--"},
      {"headers never end", kType, "--XyZ\r\nX-Pad: " + std::string(100000, 'a')},
      {"header line without colon", kType, part("garbage", "7") + "--XyZ--"},
      {"no Content-Disposition", kType, part("Content-Type: text/plain", "7") + "--XyZ--"},
      {"not form-data", kType,
       part("Content-Disposition: attachment; name=\"id\"", "7") + "--XyZ--"},
      {"part without a name", kType, part("Content-Disposition: form-data", "7") + "--XyZ--"},
      {"garbage after delimiter", kType, "--XyZgarbage\r\n"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by an earlier one cannot satisfy the check that an
    // error was set.
    MultipartForm form;
    std::string error;
    EXPECT_FALSE(parse_multipart(c.type, c.body, &form, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::string many;
  // The <= makes one part more than the maximum. Each gets its own name, so the count is the only
  // thing wrong with the body.
  for (size_t i = 0; i <= MULTIPART_MAX_PARTS; ++i) {
    many += part("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"", "x");
  }
  MultipartForm form;
  std::string error;
  EXPECT_FALSE(parse_multipart(kType, many + "--XyZ--", &form, &error));
  EXPECT_EQ(error, "too many multipart parts");
}

TEST(Multipart, NearDelimiterFlood) {
  // A body made of almost-delimiters: the scan must not go quadratic.
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a\"\r\n\r\n";
  // Each repeat is six bytes and matches all but the last byte of the real "\r\n--XyZ", so 8 MiB
  // holds about 1.4 million near misses. No time is asserted: a scan that starts over on each miss
  // shows up as a test that hardly ends.
  std::string data;
  while (data.size() < (8u << 20)) data += "\r\n--Xy";
  const std::string body = head + data + "\r\n--XyZ--";
  MultipartForm form;
  std::string error;
  ASSERT_TRUE(parse_multipart(kType, body, &form, &error)) << error;
  // Every near miss has to come back as data, up to the last one right before the real delimiter.
  EXPECT_EQ(form.file("image")->data, data);
}

}  // namespace
}  // namespace tavro
