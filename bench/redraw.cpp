// Full deck redraw: how long the deck's redraw takes until its last line is queued, and
// until a writer paced like the serial writer (1 ms after each line) has sent it, against
// the redraw's own fixed pauses (0.1 s after "CLR" and 5 ms after each of the 15 slots).
// The redraw's log lines go to standard output as in the program (part of its cost); the
// figures come last.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("tavro-bench-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  std::vector<double> queued, wire;
  {
    Runtime rt(Paths::with(dir, dir));
    Deck deck(rt);
    // A busy page: every kind of face.
    const char* types[] = {"hotkey", "stats", "weather",  "clock",     "spotify",
                           "delay",  "url",   "sys_mute", "spot_play", "folder",
                           "back",   "multi", "open",     "media",     "sys_discord_mute"};
    GridPtr grid = rt.get_current_grid();
    for (int i = 0; i < SLOT_COUNT; ++i) {
      rt.state.set_slot(grid, std::to_string(i),
                        make_record({{"type", types[i]}, {"title", "Slot " + std::to_string(i)}}));
    }

    // The writer: takes lines in queue order, "sends" each, pauses 1 ms.
    std::atomic<long> sent{0};
    std::atomic<Clock::rep> last_sent{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::string wire_buffer;
      while (!stop) {
        auto e = deck.queue().pop_for(std::chrono::milliseconds(20));
        if (!e) continue;
        wire_buffer = e->line + "\n";
        last_sent = Clock::now().time_since_epoch().count();
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });

    constexpr int kRuns = 15;
    for (int run = 0; run < kRuns; ++run) {
      const long before = sent.load();
      const auto start = Clock::now();
      deck.redraw();
      queued.push_back(ms(Clock::now() - start));
      while (sent.load() < before + 16) std::this_thread::sleep_for(std::chrono::microseconds(200));
      wire.push_back(ms(Clock::duration(last_sent.load()) - start.time_since_epoch()));
    }
    stop = true;
    writer.join();
  }
  std::filesystem::remove_all(dir);

  const double fixed = 100 + 15 * 5;
  std::printf("redraw_fixed_pauses: %.1f ms\n", fixed);
  std::printf("redraw_call_returns_p50: %.1f ms\n", median(queued));
  std::printf("redraw_last_line_on_wire_p50: %.1f ms\n", median(wire));
  std::printf("redraw_last_line_on_wire_max: %.1f ms\n",
              *std::max_element(wire.begin(), wire.end()));
  std::printf("ratio: %.2f (goal <= 1.10: the redraw costs little beyond its fixed pauses)\n",
              median(wire) / fixed);
  return 0;
}
