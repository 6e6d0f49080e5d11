// Key latency: from the call of robust_send to the X server delivering the combination's
// last KeyRelease to a focused window, on a private Xvfb through XTest. Prints p50 and p99
// for a combination whose keys are in the keymap and for one that borrows a keycode.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "actions/keys.h"
#include "test_support.h"
#include "x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

bool measure(tavro::KeyServices& keys, tavro::testing::KeyWindow& window, const char* value,
             std::size_t events_per_send, int rounds, std::vector<double>& out) {
  for (int i = 0; i < rounds; ++i) {
    window.clear();
    const auto start = Clock::now();
    tavro::robust_send(keys, value);
    if (!window.spin_for(events_per_send)) return false;
    const auto last = window.events().back().when;
    out.push_back(std::chrono::duration<double, std::micro>(last - start).count());
  }
  return true;
}

}  // namespace

int main() {
  tavro::testing::XvfbServer xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "key_latency: Xvfb did not start\n");
    return 1;
  }
  tavro::testing::KeyWindow window(xvfb.display());
  tavro::testing::TempDir dir;
  tavro::KeyServices keys;
  tavro::platform::KeyBackendOptions options;
  options.x_display = xvfb.display();
  keys.backends = tavro::platform::make_key_backends(options);
  keys.action_log = dir / "action_log.txt";

  // The log lines of each send (part of what is measured) go to /dev/null meanwhile.
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  std::vector<double> warm, combo, borrowed;
  const bool ok = measure(keys, window, "ctrl+shift+m", 6, 20, warm) &&
                  measure(keys, window, "ctrl+shift+m", 6, 1000, combo) &&
                  measure(keys, window, "ctrl+f13", 4, 20, borrowed);
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(null_fd);
  close(saved_stdout);
  if (!ok) {
    std::fprintf(stderr, "key_latency: events did not arrive\n");
    return 1;
  }
  std::printf("key_latency_ctrl_shift_m_p50: %.1f us\n", percentile(combo, 0.50));
  std::printf("key_latency_ctrl_shift_m_p99: %.1f us\n", percentile(combo, 0.99));
  std::printf("key_latency_borrowed_keycode_p50: %.1f us\n", percentile(borrowed, 0.50));
  std::printf("key_latency_borrowed_keycode_p99: %.1f us\n", percentile(borrowed, 0.99));
  return 0;
}
