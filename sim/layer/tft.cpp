// TFT_eSPI of the simulated Arduino layer: draws into the board's screen and reads the
// board's simulated touch controller.
#include <TFT_eSPI.h>

#include <cmath>

#include "board.h"

using tavro::sim::Board;
using tavro::sim::Screen;
using tavro::sim::SCREEN_H;
using tavro::sim::SCREEN_W;

namespace {

// Draws through the board's screen and turns raw touch readings into pixels; colours arrive as 32
// bits and only the low 16 are kept. Font, colours, datum and cursor are remembered by the setters
// and used by later text calls. For touch, calibrateTouch only fills the caller's array; the words
// take effect in getTouch once they are passed to setTouch.
uint16_t c16(uint32_t c) { return static_cast<uint16_t>(c); }

}  // namespace

// The board is looked up once, here. A display built while no board is current keeps a null
// pointer, and its drawing calls do nothing from then on.
TFT_eSPI::TFT_eSPI(int16_t, int16_t) : board_(Board::current()) {}

void TFT_eSPI::init(uint8_t) {}

int16_t TFT_eSPI::width() const { return SCREEN_W; }
int16_t TFT_eSPI::height() const { return SCREEN_H; }

void TFT_eSPI::fillScreen(uint32_t color) {
  if (board_) board_->screen().fill_rect(0, 0, SCREEN_W, SCREEN_H, c16(color));
}

void TFT_eSPI::fillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
  if (board_) board_->screen().fill_rect(x, y, w, h, c16(color));
}

void TFT_eSPI::drawRoundRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t r,
                             uint32_t color) {
  if (board_) board_->screen().round_rect(x, y, w, h, r, c16(color), false);
}

void TFT_eSPI::fillRoundRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t r,
                             uint32_t color) {
  if (board_) board_->screen().round_rect(x, y, w, h, r, c16(color), true);
}

void TFT_eSPI::drawCircle(int32_t x, int32_t y, int32_t r, uint32_t color) {
  if (board_) board_->screen().circle(x, y, r, c16(color), false);
}

void TFT_eSPI::fillCircle(int32_t x, int32_t y, int32_t r, uint32_t color) {
  if (board_) board_->screen().circle(x, y, r, c16(color), true);
}

// Equal colours are the mark for transparent text: the drawing calls ask for a filled background
// only when the two differ.
void TFT_eSPI::setTextColor(uint16_t color) { fg_ = bg_ = color; }

void TFT_eSPI::setTextColor(uint16_t fg, uint16_t bg, bool) {
  fg_ = fg;
  bg_ = bg;
}

void TFT_eSPI::setCursor(int16_t x, int16_t y) {
  cursor_x_ = x;
  cursor_y_ = y;
}

void TFT_eSPI::setCursor(int16_t x, int16_t y, uint8_t font) {
  setCursor(x, y);
  font_ = font;
}

int16_t TFT_eSPI::textWidth(const String& s, uint8_t font) const {
  return static_cast<int16_t>(tavro::sim::text_width(s.c_str(), font));
}

int16_t TFT_eSPI::fontHeight(uint8_t font) const {
  return static_cast<int16_t>(tavro::sim::font_height(font));
}

int16_t TFT_eSPI::drawString(const char* s, int32_t x, int32_t y, uint8_t font) {
  // Going through String makes a null pointer draw as empty text.
  return drawString(String(s), x, y, font);
}

int16_t TFT_eSPI::drawString(const String& s, int32_t x, int32_t y, uint8_t font) {
  int w = tavro::sim::text_width(s.c_str(), font);
  int h = tavro::sim::font_height(font);
  int left = x, top = y;
  // Datums count along a grid of three columns and three rows, so the remainder gives the column
  // and the quotient the row. MR_DATUM is 5: column 2, row 1. Text 40 wide and 16 high placed at
  // (100, 50) then starts at (60, 42). A value past 8 matches no row and is placed as a top one.
  switch (datum_ % 3) {  // column: left, centre, right
    case 1:
      left -= w / 2;
      break;
    case 2:
      left -= w;
      break;
  }
  switch (datum_ / 3) {  // row: top, middle, bottom
    case 1:
      top -= h / 2;
      break;
    case 2:
      top -= h;
      break;
  }
  if (board_) {
    board_->screen().text(s.c_str(), left, top, font, fg_, bg_, bg_ != fg_);
    // The log keeps the point the caller gave, not the corner worked out from the datum.
    board_->screen().log_text({s.c_str(), static_cast<int>(x), static_cast<int>(y), font, fg_});
  }
  // The width is returned even without a board, and the cursor stays where it was.
  return static_cast<int16_t>(w);
}

size_t TFT_eSPI::write(uint8_t c) { return write(&c, 1); }

size_t TFT_eSPI::write(const uint8_t* buf, size_t n) {
  // Characters are collected so that a stretch of text is drawn and logged as one piece. It must
  // be flushed before the cursor moves to another line.
  std::string run;
  auto flush_run = [&] {
    if (run.empty() || !board_) return;
    board_->screen().text(run, cursor_x_, cursor_y_, font_, fg_, bg_, bg_ != fg_);
    board_->screen().log_text({run, cursor_x_, cursor_y_, font_, fg_});
    // The cursor moves only after drawing and logging, which both need the start of the run.
    cursor_x_ = static_cast<int16_t>(cursor_x_ + tavro::sim::text_width(run, font_));
    run.clear();
  };
  for (size_t i = 0; i < n; i++) {
    char c = static_cast<char>(buf[i]);
    if (c == '\n') {
      flush_run();
      // A new line starts at the left edge, not at the x given to setCursor.
      cursor_x_ = 0;
      cursor_y_ = static_cast<int16_t>(cursor_y_ + tavro::sim::font_height(font_));
    } else if (c != '\r') {
      // Carriage returns are dropped, so the CR LF of println moves down just one line.
      run += c;
    }
  }
  // Draws what follows the last line feed; without it, text that has no line end would never
  // appear.
  flush_run();
  return n;
}

void TFT_eSPI::pushImage(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* data) {
  if (board_) board_->screen().push_image(x, y, w, h, data, swap_);
}

uint8_t TFT_eSPI::getTouch(uint16_t* x, uint16_t* y, uint16_t threshold) {
  constexpr uint16_t PRESSURE = 1000;  // of a finger on the simulated panel
  uint16_t rx = 0, ry = 0;
  // The pressure is fixed, so a threshold above 1000 hides every touch. When 0 is returned, x and
  // y are left unwritten.
  if (!board_ || !board_->touch_raw(&rx, &ry) || PRESSURE < threshold) return 0;
  // Equal ends on an axis would make the scaling below divide by zero, so they count as no touch.
  if (cal_[1] == cal_[0] || cal_[3] == cal_[2]) return 0;
  // Maps the raw range linearly onto pixels: with the initial 0 to 4095, a raw x of 2048 gives
  // 2048 * 479 / 4095, rounded to 240. An axis whose first word is the larger also works, because
  // both differences change sign.
  long px = std::lround(double(rx - cal_[0]) * (SCREEN_W - 1) / (double(cal_[1]) - cal_[0]));
  long py = std::lround(double(ry - cal_[2]) * (SCREEN_H - 1) / (double(cal_[3]) - cal_[2]));
  // Points outside the calibrated range are dropped rather than moved to the edge.
  if (px < 0 || py < 0 || px >= SCREEN_W || py >= SCREEN_H) return 0;
  *x = static_cast<uint16_t>(px);
  *y = static_cast<uint16_t>(py);
  return 1;
}

void TFT_eSPI::setTouch(uint16_t* data) {
  // Copies the words, so the caller's array of five need not outlive the call.
  for (int i = 0; i < 5; i++) cal_[i] = data[i];
}

void TFT_eSPI::calibrateTouch(uint16_t* data, uint32_t color_fg, uint32_t color_bg, uint8_t size) {
  if (!board_) return;
  // In this mode nothing is drawn and no touch is awaited.
  if (board_->auto_calibrate()) {
    Board::ideal_calibration(data);
    return;
  }
  // Corners in the order top-left, bottom-left, top-right, bottom-right.
  const int cx[4] = {0, 0, SCREEN_W - 1, SCREEN_W - 1};
  const int cy[4] = {0, SCREEN_H - 1, 0, SCREEN_H - 1};
  uint16_t rx[4] = {}, ry[4] = {};
  Screen& screen = board_->screen();
  for (int i = 0; i < 4; i++) {
    // Both steps point from the corner into the screen. With size 15 the top-right marker runs
    // from (479, 0) to (464, 0), (479, 15) and (464, 15).
    int dx = cx[i] == 0 ? 1 : -1;
    int dy = cy[i] == 0 ? 1 : -1;
    auto marker = [&](uint16_t color) {
      screen.line(cx[i], cy[i], cx[i] + dx * size, cy[i], color);
      screen.line(cx[i], cy[i], cx[i], cy[i] + dy * size, color);
      screen.line(cx[i], cy[i], cx[i] + dx * size, cy[i] + dy * size, color);
    };
    marker(c16(color_fg));
    board_->wait_touch_raw(&rx[i], &ry[i]);
    // Waiting for the release keeps one long press from also counting for the next corner.
    board_->wait_release();
    // Erases the marker by drawing the same lines in the background colour; what was there before
    // is not restored.
    marker(c16(color_bg));
  }
  // Each word is the mean of the two corners on one edge: corners 0 and 1 share the left, 2 and 3
  // the right, 0 and 2 the top, 1 and 3 the bottom. Left readings of 300 and 310 give 305. The sum
  // is formed as int, so it does not overflow 16 bits.
  data[0] = static_cast<uint16_t>((rx[0] + rx[1]) / 2);
  data[1] = static_cast<uint16_t>((rx[2] + rx[3]) / 2);
  data[2] = static_cast<uint16_t>((ry[0] + ry[2]) / 2);
  data[3] = static_cast<uint16_t>((ry[1] + ry[3]) / 2);
  data[4] = 0;
}
