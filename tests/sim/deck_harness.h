// A virtual deck running the firmware in-process, with its serial side read as lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "board.h"
#include "test_support.h"

namespace tavro::testing {

using namespace std::chrono_literals;

inline uint16_t rgb565(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint16_t>(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3));
}

// Cell geometry of the deck: top-left corner and centre of slot i.
struct Cell {
  int x, y, cx, cy;
};
inline Cell cell(int i) {
  int x = 10 + (i % 5) * 95, y = 20 + (i / 5) * 95;
  return {x, y, x + 42, y + 42};
}

struct DeckOptions {
  bool seed_calibration = true;
  uint64_t capacity = 0;
  bool image_heap = true;
  bool firmware_v1 = false;  // the firmware as version 1 shipped
};

class Deck {
 public:
  explicit Deck(DeckOptions o = {})
      : board_(board_options(o, dir_),
               o.firmware_v1 ? sim::make_firmware_v1_sketch : sim::make_firmware_sketch) {
    if (o.seed_calibration) sim::Board::seed_calibration(dir_.path());
    board_.start();
    if (o.seed_calibration) {
      EXPECT_TRUE(board_.wait_booted(1, 10s));
      settle();
    }
  }

  sim::Board& board() { return board_; }
  sim::Screen& screen() { return board_.screen(); }
  const std::filesystem::path& flash_dir() const { return dir_.path(); }

  void send_raw(const std::string& bytes) { board_.host_write(bytes); }
  void send(const std::string& line) { board_.host_write(line + "\n"); }

  // Sends many lines without overrunning the deck's 16384-byte receive buffer (the
  // controller waits for each row's acknowledgement; this sends about 8 KB at a time) and
  // returns every line the deck sent meanwhile.
  std::vector<std::string> send_all(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    size_t pending = 0;
    for (const auto& l : lines) {
      if (pending + l.size() + 1 > 8192) {
        for (auto& r : settle()) out.push_back(r);
        pending = 0;
      }
      send(l);
      pending += l.size() + 1;
    }
    for (auto& r : settle()) out.push_back(r);
    return out;
  }

  // Waits until the deck has taken all input and run two more loop passes (so whatever it
  // draws or answers for it is done), then returns the complete lines it sent since the
  // last call, without their CR LF.
  std::vector<std::string> settle() {
    EXPECT_TRUE(wait_until([&] { return board_.rx_pending() == 0; }, 10s));
    uint64_t passes = board_.status().loop_passes;
    board_.wait_loop_passes(passes, 2, 5s);
    return take_lines(0ms);
  }

  // Reads lines until `want` arrives (returned lines include it), or the timeout.
  std::vector<std::string> read_until(const std::string& want,
                                      std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& l : take_lines(50ms)) {
        got.push_back(l);
        if (got.back() == want) return got;
      }
    }
    ADD_FAILURE() << "no line \"" << want << "\" within the timeout";
    return got;
  }

  std::vector<std::string> take_lines(std::chrono::milliseconds wait) {
    pending_ += board_.host_read(wait);
    std::vector<std::string> lines;
    size_t at;
    while ((at = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, at);
      pending_.erase(0, at + 1);
      // Every deck line ends with CR LF, except the bare line feed the boot banner starts with.
      EXPECT_TRUE(line.empty() || line.back() == '\r') << "line without CR: " << line;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  // Taps the four corners of the calibration screen.
  void calibrate_by_touch() {
    const int pts[4][2] = {{0, 0}, {0, 319}, {479, 0}, {479, 319}};
    for (auto& p : pts) {
      board_.touch(p[0], p[1]);
      std::this_thread::sleep_for(30ms);
      board_.release();
      std::this_thread::sleep_for(30ms);
    }
  }

  // Strings drawn in the face text colour since the log was cleared.
  std::vector<sim::TextDraw> labels() const {
    std::vector<sim::TextDraw> out;
    for (auto& t : board_.screen().text_log())
      if (t.color == rgb565(223, 223, 223)) out.push_back(t);
    return out;
  }

 private:
  static sim::BoardOptions board_options(const DeckOptions& o, const TempDir& dir) {
    sim::BoardOptions b;
    b.flash_dir = dir.path();
    b.capacity = o.capacity;
    b.image_heap = o.image_heap;
    return b;
  }

  TempDir dir_;
  mutable sim::Board board_;
  std::string pending_;
};

}  // namespace tavro::testing
