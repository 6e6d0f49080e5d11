// What the deck firmware draws, read back from the virtual deck's framebuffer.
#include <gtest/gtest.h>

#include <cstdio>

#include "control_server.h"
#include "deck_harness.h"

namespace tavro::testing {
namespace {

const uint16_t BACKGROUND = rgb565(8, 8, 8);
const uint16_t LABEL = rgb565(223, 223, 223);

int count(Deck& d, int x0, int y0, int x1, int y1, uint16_t color) {
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) n += d.screen().pixel(x, y) == color;
  return n;
}

// The RGB bytes of a screen.png of the control interface (8-bit RGB, no compression: stored
// deflate blocks), row by row without the filter bytes.
std::string png_rgb(const std::string& png) {
  std::string z;
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t len = (uint32_t(uint8_t(png[at])) << 24) |
                         (uint32_t(uint8_t(png[at + 1])) << 16) |
                         (uint32_t(uint8_t(png[at + 2])) << 8) | uint8_t(png[at + 3]);
    if (png.compare(at + 4, 4, "IDAT") == 0) z += png.substr(at + 8, len);
    at += 12 + len;
  }
  std::string raw;
  for (size_t at = 2; at + 5 <= z.size();) {  // past the zlib header
    const bool last = z[at] & 1;
    const size_t len = uint8_t(z[at + 1]) | (size_t(uint8_t(z[at + 2])) << 8);
    raw += z.substr(at + 5, len);
    at += 5 + len;
    if (last) break;
  }
  std::string rgb;
  for (size_t row = 0; (row + 1) * (1 + 480 * 3) <= raw.size(); row++)
    rgb += raw.substr(row * (1 + 480 * 3) + 1, 480 * 3);
  return rgb;
}

// The virtual deck's screen as the backlight shows it: full, dimmed, dark.
TEST(DeckScreen, ScreenImageFollowsTheBacklight) {
  Deck deck;
  deck.send("BTN:0,FFFFFF,LIT");
  deck.settle();
  auto brightest = [&] {
    const std::string rgb =
        png_rgb(sim::handle_control_request(deck.board(), "GET", "/screen.png", "").body);
    EXPECT_EQ(rgb.size(), 480u * 320 * 3);
    uint8_t top = 0;
    for (char c : rgb) top = std::max(top, uint8_t(c));
    return int(top);
  };
  EXPECT_GE(brightest(), 240);  // the white border
  deck.send("BRIGHT:64");
  deck.settle();
  EXPECT_LE(brightest(), 70);
  EXPECT_GE(brightest(), 50);
  deck.send("BRIGHT:0");
  deck.settle();
  EXPECT_EQ(brightest(), 0);
}

TEST(DeckScreen, ClearLeavesEveryCellBlack) {
  Deck deck;
  for (int i = 0; i < 15; i++)
    deck.send("BTN:" + std::to_string(i) + ",FFFFFF,Face " + std::to_string(i));
  deck.settle();
  ASSERT_GT(count(deck, 0, 0, 480, 320, BACKGROUND), 0);
  deck.send("CLR");
  deck.settle();
  EXPECT_EQ(count(deck, 0, 0, 480, 320, 0), 480 * 320);
}

TEST(DeckScreen, EmptyRecordFace) {
  Deck deck;
  deck.send("BTN:4,000000, ");
  deck.settle();
  Cell c = cell(4);
  // Border: three black pixels at the top edge, then the background.
  for (int dy = 0; dy < 3; dy++) EXPECT_EQ(deck.screen().pixel(c.cx, c.y + dy), 0) << dy;
  EXPECT_EQ(deck.screen().pixel(c.cx, c.y + 3), BACKGROUND);
  // Black circle of radius 15 around (cx, cy - 10), background just outside it.
  EXPECT_EQ(deck.screen().pixel(c.cx, c.cy - 10), 0);
  EXPECT_EQ(deck.screen().pixel(c.cx + 14, c.cy - 10), 0);
  EXPECT_EQ(deck.screen().pixel(c.cx, c.cy - 10 - 17), BACKGROUND);
  EXPECT_EQ(deck.screen().pixel(c.cx, c.cy + 30), BACKGROUND);
  // The corners outside the rounding stay black; no text.
  EXPECT_EQ(deck.screen().pixel(c.x, c.y), 0);
  EXPECT_EQ(count(deck, c.x, c.y, c.x + 85, c.y + 85, LABEL), 0);
}

TEST(DeckScreen, TextOnOneLineOrSplitInTwo) {
  struct Case {
    std::string text;
    bool split;
  };
  const Case cases[] = {
      {"Play Now", false},              // 8 characters with a space: one line, font 2
      {"Play Nows", true},              // 9 characters with a space: two lines, font 1
      {"Play Now and then", true},      // split at the first space only
      {"Supercalifragilistic", false},  // no space: one line, not clipped
  };
  Deck deck;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    deck.send("CLR");
    deck.settle();
    deck.screen().clear_text_log();
    deck.send("BTN:7,FF0000," + c.text);
    deck.settle();
    Cell k = cell(7);
    auto labels = deck.labels();
    auto rows_lit = [&](int y0, int y1) { return count(deck, 0, y0, 480, y1, LABEL); };
    if (c.split) {
      ASSERT_EQ(labels.size(), 2u);
      size_t sp = c.text.find(' ');
      EXPECT_EQ(labels[0].text, c.text.substr(0, sp));
      EXPECT_EQ(labels[1].text, c.text.substr(sp + 1));
      EXPECT_EQ(labels[0].font, 1);
      EXPECT_EQ(labels[1].font, 1);
      EXPECT_EQ(labels[0].y, k.cy + 12);
      EXPECT_EQ(labels[1].y, k.cy + 24);
      // Two bands of 8-pixel text with an empty row band between them.
      EXPECT_GT(rows_lit(k.cy + 8, k.cy + 16), 0);
      EXPECT_EQ(rows_lit(k.cy + 16, k.cy + 20), 0);
      EXPECT_GT(rows_lit(k.cy + 20, k.cy + 28), 0);
    } else {
      ASSERT_EQ(labels.size(), 1u);
      EXPECT_EQ(labels[0].text, c.text);
      EXPECT_EQ(labels[0].font, 2);
      EXPECT_EQ(labels[0].y, k.cy + 18);
      EXPECT_GT(rows_lit(k.cy + 16, k.cy + 20), 0);
      EXPECT_EQ(rows_lit(0, k.cy + 10), 0);
    }
    EXPECT_EQ(labels[0].x, k.cx);
    // Shadow one pixel right and down, in black.
    auto log = deck.screen().text_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].color, 0);
    EXPECT_EQ(log[0].x, labels[0].x + 1);
    EXPECT_EQ(log[0].y, labels[0].y + 1);
    if (c.text == "Supercalifragilistic") {
      EXPECT_GT(count(deck, k.x - 30, k.cy + 10, k.x, k.cy + 26, LABEL), 0) << "clipped";
    }
  }
}

// An image face shows the stored pixels, with the border drawn over them; from one heap
// buffer or, without one, row by row.
TEST(DeckScreen, ImageFaceShowsThePushedPixels) {
  for (bool heap : {true, false}) {
    SCOPED_TRACE(heap ? "heap buffer" : "row by row");
    Deck deck({.image_heap = heap});
    auto value = [](int r, int c) { return static_cast<uint16_t>((r * 131 + c * 17) * 29); };
    std::vector<std::string> lines = {"IMG_BEGIN:face"};
    for (int r = 0; r < 85; r++) {
      std::string row;
      char buf[5];
      for (int c = 0; c < 85; c++) {
        std::snprintf(buf, sizeof buf, "%04X", value(r, c));
        row += buf;
      }
      lines.push_back("IMG_DAT:" + row);
    }
    lines.push_back("IMG_END");
    deck.send_all(lines);
    deck.send("BTN_IMG:8,00FF00,face, ");
    EXPECT_EQ(deck.settle(), std::vector<std::string>{});

    Cell k = cell(8);
    const uint16_t green = rgb565(0, 255, 0);
    for (int r : {8, 20, 42, 76})
      for (int c : {8, 10, 42, 76})
        EXPECT_EQ(deck.screen().pixel(k.x + c, k.y + r), value(r, c)) << r << "," << c;
    // Border over the image: three rows at the top, three columns at the left.
    for (int d = 0; d < 3; d++) {
      EXPECT_EQ(deck.screen().pixel(k.cx, k.y + d), green);
      EXPECT_EQ(deck.screen().pixel(k.x + d, k.cy), green);
    }
    // The very corner lies outside the rounding: the image's own pixel.
    EXPECT_EQ(deck.screen().pixel(k.x, k.y), value(0, 0));
    // No ghost icon and no plain-face circle.
    EXPECT_EQ(deck.screen().pixel(k.cx, k.cy - 5), value(37, 42));
  }
}

}  // namespace
}  // namespace tavro::testing
