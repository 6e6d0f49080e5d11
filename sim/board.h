// The virtual deck board: runs a sketch's setup() and loop() against the simulated Arduino
// layer (serial port, clock, backlight, touch panel, screen, flash store) and gives the host
// side of each: bytes in and out of the serial port, finger down and up, the framebuffer,
// the flash directory, and what the board shows (cells, boot state).
//
// ESP.restart() builds a fresh instance of the sketch, as a reset re-initialises a board's
// memory, and runs setup() again with the same flash store. Serial input that waits when
// the board restarts, and bytes that arrive before Serial.begin(), are lost.
//
// Thread contract: the sketch runs either on the board's own thread "deck-sketch" (start /
// stop) or on the caller's thread (run_until_idle); only that thread calls the "sketch side"
// methods, through the Arduino layer. The host side may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "flash_store.h"
#include "screen.h"

namespace tavro::sim {

// Thrown into the sketch's thread to end it when the board stops.
struct Halt {};
// Thrown by ESP.restart().
struct Restart {};

class Sketch {
 public:
  virtual ~Sketch() = default;
  virtual void setup() = 0;
  virtual void loop() = 0;
};

// The deck firmware, built from firmware/Firmware/Firmware.ino.
std::unique_ptr<Sketch> make_firmware_sketch();
// The firmware as version 1 shipped (sim/previous/Firmware_v1.ino): no version line, no
// release reports, no idle dimming.
std::unique_ptr<Sketch> make_firmware_v1_sketch();

struct BoardOptions {
  std::filesystem::path flash_dir;
  uint64_t capacity = 0;        // bytes; 0 = no limit
  bool virtual_time = false;    // delay() and timeouts advance a clock instead of waiting
  bool auto_calibrate = false;  // the touch calibration completes at once, as if tapped right
  bool image_heap = true;       // heap_caps_malloc can serve a whole face image
};

constexpr int GRID_SLOTS = 15;
constexpr size_t DEFAULT_RX_BUFFER = 256;

class Board {
 public:
  using SketchFactory = std::function<std::unique_ptr<Sketch>()>;

  explicit Board(BoardOptions options, SketchFactory factory = make_firmware_sketch);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ---- running ----
  void start();  // runs the sketch on "deck-sketch" until stop()
  void stop();
  // Runs the sketch on the calling thread: boots it on the first call, then runs loop
  // passes while serial input waits (at least one, at most max_passes).
  void run_until_idle(int max_passes = 256);

  // ---- host side ----
  // Bytes from the host into the deck's serial receive buffer; dropped before
  // Serial.begin() and once the buffer is full.
  void host_write(std::string_view bytes);
  // Takes the bytes the deck has sent, waiting up to `wait` for the first.
  std::string host_read(std::chrono::milliseconds wait);
  size_t rx_pending() const;

  // Finger down or moving at screen point (x, y); finger lifted.
  void touch(int x, int y);
  void release();

  Screen& screen() { return screen_; }
  FlashStore& flash() { return flash_; }

  struct Status {
    // For each slot, the last face line ("BTN:..." or "BTN_IMG:...") the running firmware
    // took for it, or none after a clear, a calibration or a restart.
    std::array<std::optional<std::string>, GRID_SLOTS> cells;
    bool booted = false;  // setup() has returned
    uint64_t boots = 0;
    uint64_t loop_passes = 0;
    int backlight = -1;  // duty on the backlight pin, -1 before it is attached
  };
  Status status() const;
  // Waits until `n` more loop passes than `since` have completed, or the board is stopped.
  bool wait_loop_passes(uint64_t since, uint64_t n, std::chrono::milliseconds timeout);
  // Waits until boot number `boots` has finished setup().
  bool wait_booted(uint64_t boots, std::chrono::milliseconds timeout);

  // Writes a calibration file that matches the simulated touch controller exactly.
  static void seed_calibration(const std::filesystem::path& flash_dir);

  // The simulated touch controller: raw readings of a screen point, and the calibration
  // words (own layout: raw x at the left and right edges, raw y at the top and bottom
  // edges, flags) that map them back.
  static uint16_t raw_x(int x);
  static uint16_t raw_y(int y);
  static void ideal_calibration(uint16_t data[5]);

  // ---- sketch side (the sketch's thread, through the Arduino layer) ----
  static Board* current();
  uint32_t millis();
  void delay_ms(uint32_t ms);
  void check_stop();
  void serial_set_rx_buffer(size_t n);
  void serial_begin();
  int serial_available();
  int serial_read();
  int serial_peek();
  int serial_timed_read(uint32_t timeout_ms);  // -1 when nothing came in time
  void serial_write(const uint8_t* data, size_t n);
  void serial_flush();
  void backlight_attach(uint8_t pin);
  void backlight_write(uint8_t pin, uint32_t duty);
  bool image_heap() const { return options_.image_heap; }
  bool auto_calibrate() const { return options_.auto_calibrate; }
  [[noreturn]] void restart();
  // Current raw touch reading; false when no finger is down. A press lifted before any
  // reading took it is still read once: a finger's tap outlasts a loop pass, but a busy host
  // can run a short simulated tap entirely between two passes.
  bool touch_raw(uint16_t* x, uint16_t* y);
  // Blocks until a finger is down and returns its raw reading; then until it is lifted.
  void wait_touch_raw(uint16_t* x, uint16_t* y);
  void wait_release();

 private:
  void run_thread();
  void boot();
  void pass();
  void wait_activity();
  void reset_for_boot();
  void observe(char c);  // caller holds mu_
  void observe_line(std::string line);

  BoardOptions options_;
  SketchFactory factory_;
  Screen screen_;
  FlashStore flash_;
  std::unique_ptr<Sketch> sketch_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool serial_begun_ = false;
  size_t rx_capacity_ = DEFAULT_RX_BUFFER;
  std::deque<uint8_t> rx_;
  std::string tx_;
  bool touching_ = false;
  bool press_unread_ = false;  // the latest press has not been read by touch_raw yet
  int touch_x_ = 0;
  int touch_y_ = 0;
  uint64_t touch_version_ = 0;
  uint64_t seen_touch_version_ = 0;
  int backlight_pin_ = -1;
  int backlight_ = -1;
  bool in_loop_ = false;
  bool booted_ = false;
  uint64_t boots_ = 0;
  uint64_t passes_ = 0;
  std::string observed_line_;
  std::array<std::optional<std::string>, GRID_SLOTS> cells_;
  std::chrono::steady_clock::time_point boot_start_;
  uint64_t virtual_ms_ = 0;

  std::jthread thread_;
};

}  // namespace tavro::sim
