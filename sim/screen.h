// The virtual panel: a 480 x 320 RGB565 framebuffer in landscape, the drawing primitives the
// display layer needs, and a log of the strings drawn (for tests and the control interface).
//
// Thread contract: every method may be called from any thread; each call holds the screen's
// mutex for its duration only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::sim {

constexpr int SCREEN_W = 480;
constexpr int SCREEN_H = 320;

// One string as drawn: its text, the point it was placed by, the font and the colours.
struct TextDraw {
  std::string text;
  int x = 0;
  int y = 0;
  int font = 1;
  uint16_t color = 0;
};

// Fonts 1, 2 and 4: the size of a character cell in pixels.
int font_height(int font);
int font_advance(int font);
int text_width(std::string_view text, int font);

class Screen {
 public:
  Screen();

  void fill_rect(int x, int y, int w, int h, uint16_t color);
  void round_rect(int x, int y, int w, int h, int r, uint16_t color, bool filled);
  void circle(int cx, int cy, int r, uint16_t color, bool filled);
  void line(int x0, int y0, int x1, int y1, uint16_t color);
  // Draws text with its top-left corner at (x, y). With bg_fill the character cells are
  // painted in bg first. Characters outside printable ASCII draw nothing and take no room.
  void text(std::string_view s, int x, int y, int font, uint16_t fg, uint16_t bg, bool bg_fill);
  // w x h pixels, row by row; swap exchanges the two bytes of every word first.
  void push_image(int x, int y, int w, int h, const uint16_t* data, bool swap);

  void log_text(TextDraw draw);
  std::vector<TextDraw> text_log() const;
  void clear_text_log();

  uint16_t pixel(int x, int y) const;
  std::vector<uint16_t> pixels() const;

 private:
  void put(int x, int y, uint16_t color);  // caller holds mu_

  mutable std::mutex mu_;
  std::vector<uint16_t> fb_;
  std::vector<TextDraw> text_log_;
};

}  // namespace tavro::sim
