// A deck for the transfer tests: a thread that takes the lines from the send queue and
// acknowledges the image lines, or stops acknowledging after some rows.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/deck.h"

namespace tavro::testing {

class FakeDeck {
 public:
  explicit FakeDeck(Deck& deck) : deck_(deck), thread_([this](std::stop_token s) { run(s); }) {}

  // Acknowledge only this many IMG_DAT rows per transfer (-1: all).
  std::atomic<int> rows_to_ack{-1};
  // Ignore this many IMG_BEGIN lines before answering.
  std::atomic<int> begins_to_ignore{0};

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void run(std::stop_token stop) {
    int rows = 0;
    while (!stop.stop_requested()) {
      auto e = deck_.queue().pop_for(std::chrono::milliseconds(20));
      if (!e) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(e->line);
      }
      bool ack = false;
      if (e->line.rfind("IMG_BEGIN:", 0) == 0) {
        rows = 0;
        if (begins_to_ignore > 0) {
          --begins_to_ignore;
        } else {
          ack = true;
        }
      } else if (e->line.rfind("IMG_DAT:", 0) == 0) {
        ack = rows_to_ack < 0 || rows < rows_to_ack;
        ++rows;
      } else if (e->line == "IMG_END") {
        ack = true;
      }
      if (ack) deck_.ack().set();
    }
  }

  Deck& deck_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

}  // namespace tavro::testing
