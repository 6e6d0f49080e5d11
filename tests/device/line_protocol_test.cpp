/*
 * Feeds fixed tables of bytes and text to the functions that clean a device line, read a whole
 * number and sort the line into a kind. The tests share no state and need no device. Together they
 * fix how tolerant the reading is: blanks around a number are accepted, but trailing junk or a
 * value out of range is not.
 */
#include "device/line_protocol.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(DecodeDeviceLine, DropsUndecodableBytesAndTrims) {
  // The literal with the stray byte is split because a hex escape takes in every hex digit after
  // it, so an unsplit B would become part of the escape.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"PONG_TAVRO\r", "PONG_TAVRO"},
      {"  TOUCH:3 \r", "TOUCH:3"},
      {"\r", ""},
      {"A\xff"
       "B\xc3",
       "AB"},                                      // stray bytes and a cut sequence
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // valid UTF-8 kept
      {"\xed\xa0\x80X", "X"},                      // an encoded surrogate is not UTF-8
      {"\xe2\x82", ""},                            // a lone lead byte pair
  };
  for (const Case& c : cases) EXPECT_EQ(decode_device_line(c.raw), c.want) << c.raw;
}

TEST(ParseWholeNumber, ReadsDecimalIntegersOnly) {
  EXPECT_EQ(parse_whole_number("7"), 7);
  EXPECT_EQ(parse_whole_number(" 14 "), 14);
  EXPECT_EQ(parse_whole_number("+3"), 3);
  EXPECT_EQ(parse_whole_number("-2"), -2);
  EXPECT_EQ(parse_whole_number("007"), 7);
  // The number must fill the whole text apart from blanks around it. The last entry exceeds 64
  // bits and must give no value, not a clamped one.
  for (const char* bad : {"", " ", "x", "3x", "3.0", "0x3", "--1", "+", "99999999999999999999"})
    EXPECT_FALSE(parse_whole_number(bad).has_value()) << bad;
}

TEST(ClassifyDeviceLine, Table) {
  using K = DeviceLine::Kind;
  // Rows are filled by position, so the version rows spell out slot 0 and an empty id to reach
  // their last field. TOUCH:-1 still counts as a touch: the slot's range is left to the caller.
  // Malformed REQ_IMG and TOUCH lines have kinds of their own, while malformed VERSION and RELEASE
  // lines fall under kOther.
  struct Case {
    std::string line;
    K kind;
    long long slot = 0;
    std::string image_id = {};
    int version = 0;
  } cases[] = {
      {"ACK_IMG_BEGIN", K::kAck},
      {"ACK_IMG_END", K::kAck},
      {"ACK_IMG_", K::kAck},
      {"ACK_WIPE", K::kOther},
      {"PONG_TAVRO", K::kOther},
      {"[SYS] TAVRO BOOTING 500K...", K::kOther},
      {"REQ_IMG:7,def_mute", K::kImageRequest, 7, "def_mute"},
      {"REQ_IMG: 3 ,abc", K::kImageRequest, 3, "abc"},
      {"REQ_IMG:2,abc:extra", K::kImageRequest, 2, "abc"},
      {"REQ_IMG:2,abc,more", K::kImageRequest, 2, "abc"},
      {"REQ_IMG:2,", K::kImageRequest, 2, ""},
      {"REQ_IMG:5", K::kBadImageRequest},
      {"REQ_IMG:x,img", K::kBadImageRequest},
      {"REQ_IMG:", K::kBadImageRequest},
      {"REQ_IMG:99999999999,img", K::kBadImageRequest},
      {"TOUCH:7", K::kTouch, 7},
      {"TOUCH: 12 ", K::kTouch, 12},
      {"TOUCH:4:junk", K::kTouch, 4},
      {"TOUCH:-1", K::kTouch, -1},
      {"TOUCH:", K::kBadTouch},
      {"TOUCH:abc", K::kBadTouch},
      {"TOUCH:3x", K::kBadTouch},
      {"TOUCH:1.5", K::kBadTouch},
      {"touch:3", K::kOther},
      {"VERSION:2", K::kVersion, 0, "", 2},
      {"VERSION: 17 ", K::kVersion, 0, "", 17},
      {"VERSION:0", K::kOther},
      {"VERSION:two", K::kOther},
      {"VERSION:", K::kOther},
      {"VERSION", K::kOther},
      {"RELEASE:3,812", K::kRelease, 3},
      {"RELEASE: 14 , 0", K::kRelease, 14},
      {"RELEASE:3", K::kOther},
      {"RELEASE:x,5", K::kOther},
      {"RELEASE:3,soon", K::kOther},
  };
  for (const Case& c : cases) {
    DeviceLine d = classify_device_line(c.line);
    EXPECT_EQ(d.kind, c.kind) << c.line;
    // Fields are compared just for the kinds that fill them; for the rest, such as kBadTouch, only
    // the kind is fixed.
    if (c.kind == K::kImageRequest || c.kind == K::kTouch || c.kind == K::kRelease) {
      EXPECT_EQ(d.slot, c.slot) << c.line;
    }
    if (c.kind == K::kImageRequest) {
      EXPECT_EQ(d.image_id, c.image_id) << c.line;
    }
    if (c.kind == K::kVersion) {
      EXPECT_EQ(d.version, c.version) << c.line;
    }
  }
}

}  // namespace
}  // namespace tavro
