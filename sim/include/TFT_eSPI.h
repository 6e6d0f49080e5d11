// The display and touch calls of the deck firmware, for the virtual deck: a 480 x 320
// landscape panel (tavro::sim::Screen) with its own bitmap fonts 1, 2 and 4 and a simulated
// resistive touch controller. Written for this simulator from what the firmware calls.
#pragma once

#include "Arduino.h"

namespace tavro::sim {
class Board;
}

#define TFT_BLACK 0x0000
#define TFT_WHITE 0xFFFF
#define TFT_YELLOW 0xFFE0
#define TFT_GREEN 0x07E0

// Text datums: the point of a string that drawString places at (x, y).
#define TL_DATUM 0
#define TC_DATUM 1
#define TR_DATUM 2
#define ML_DATUM 3
#define MC_DATUM 4
#define MR_DATUM 5
#define BL_DATUM 6
#define BC_DATUM 7
#define BR_DATUM 8

class TFT_eSPI : public Print {
 public:
  TFT_eSPI(int16_t w = 320, int16_t h = 480);

  void init(uint8_t tc = 0);
  void begin(uint8_t tc = 0) { init(tc); }
  // The simulated panel is mounted landscape: every rotation draws 480 x 320.
  void setRotation(uint8_t r) { rotation_ = r & 3; }
  uint8_t getRotation() const { return rotation_; }
  int16_t width() const;
  int16_t height() const;

  uint16_t color565(uint8_t r, uint8_t g, uint8_t b) const {
    return static_cast<uint16_t>(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3));
  }

  void fillScreen(uint32_t color);
  void fillRect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color);
  void drawRoundRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t r, uint32_t color);
  void fillRoundRect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t r, uint32_t color);
  void drawCircle(int32_t x, int32_t y, int32_t r, uint32_t color);
  void fillCircle(int32_t x, int32_t y, int32_t r, uint32_t color);

  // Text: with a background colour different from the foreground, character cells are
  // painted in it; otherwise text is drawn transparently.
  void setTextColor(uint16_t color);
  void setTextColor(uint16_t fg, uint16_t bg, bool bgfill = false);
  void setTextDatum(uint8_t datum) { datum_ = datum; }
  uint8_t getTextDatum() const { return datum_; }
  void setTextFont(uint8_t font) { font_ = font; }
  void setCursor(int16_t x, int16_t y);
  void setCursor(int16_t x, int16_t y, uint8_t font);
  int16_t drawString(const String& s, int32_t x, int32_t y, uint8_t font);
  int16_t drawString(const char* s, int32_t x, int32_t y, uint8_t font);
  int16_t drawString(const String& s, int32_t x, int32_t y) { return drawString(s, x, y, font_); }
  int16_t textWidth(const String& s, uint8_t font) const;
  int16_t fontHeight(uint8_t font) const;
  size_t write(uint8_t c) override;  // at the cursor, in the current font
  size_t write(const uint8_t* buf, size_t n) override;
  using Print::write;

  void setSwapBytes(bool swap) { swap_ = swap; }
  bool getSwapBytes() const { return swap_; }
  void pushImage(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* data);

  // Touch: a calibrated reading in screen coordinates; false when nothing touches the panel
  // (pressure below threshold) or the point maps off the screen.
  uint8_t getTouch(uint16_t* x, uint16_t* y, uint16_t threshold = 600);
  void setTouch(uint16_t* data);
  // Shows a marker in each corner in turn and takes a reading while it is touched; fills
  // data[0..4] with the calibration words.
  void calibrateTouch(uint16_t* data, uint32_t color_fg, uint32_t color_bg, uint8_t size);

 private:
  tavro::sim::Board* board_;
  uint8_t rotation_ = 0;
  uint8_t datum_ = TL_DATUM;
  uint8_t font_ = 1;
  uint16_t fg_ = TFT_WHITE;
  uint16_t bg_ = TFT_WHITE;
  int16_t cursor_x_ = 0;
  int16_t cursor_y_ = 0;
  bool swap_ = false;
  uint16_t cal_[5] = {0, 4095, 0, 4095, 0};  // until setTouch: a rough factory guess
};
