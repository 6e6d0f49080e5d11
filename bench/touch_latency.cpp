// Touch latency: time from the deck writing "TOUCH:n" to the start of the touched
// button's action, for the event-driven device link and for the same loop run at a plain
// 40 ms polling pace. The deck is the simulator (unpaced), touched through its control
// port; a relay on a second pseudo-terminal stamps each "TOUCH:" line as the deck writes
// it. Without the simulator the bench writes the lines itself.
//
// On a virtual machine an idle CPU can take milliseconds to wake, which swamps the tail of the
// event-driven figures. The event-driven loop is therefore run a second time with the CPUs
// kept awake by spinners at idle priority (SCHED_IDLE: they run only when nothing else
// wants the CPU), which shows the link's own latency.
//
// Usage: bench_touch_latency [touches per mode, default 500]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "device/device_link.h"
#include "device/virtual_deck.h"
#include "one_deck.h"
#include "platform/services.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void make_raw(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

// When the deck wrote "TOUCH:n" for each slot, and the latencies measured so far.
struct Stamps {
  std::mutex mu;
  std::map<std::string, Clock::time_point> written;
  std::vector<double> latencies_ms;

  void wrote(const std::string& slot) {
    std::lock_guard<std::mutex> lock(mu);
    written[slot] = Clock::now();
  }
  void action_started(const std::string& slot) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    auto it = written.find(slot);
    if (it == written.end()) return;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    written.erase(it);
  }
};

// Copies bytes between the deck's port and a pseudo-terminal that the link opens, stamping
// each "TOUCH:" line on its way from the deck.
class Relay {
 public:
  Relay(const std::string& deck_port, Stamps& stamps) : stamps_(stamps) {
    deck_ = ::open(deck_port.c_str(), O_RDWR | O_NOCTTY);
    if (deck_ < 0) throw std::runtime_error("cannot open " + deck_port);
    make_raw(deck_);
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    make_raw(slave_);
    port_ = name;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Relay() {
    thread_.request_stop();
    thread_.join();
    ::close(deck_);
    ::close(master_);
    ::close(slave_);
  }
  const std::string& port() const { return port_; }

 private:
  void run(std::stop_token stop) {
    std::string line;
    char buf[4096];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{deck_, POLLIN, 0}, {master_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        ssize_t n = ::read(deck_, buf, sizeof buf);
        if (n > 0) {
          for (ssize_t i = 0; i < n; ++i) {
            line.push_back(buf[i]);
            if (buf[i] == '\n') {
              if (line.rfind("TOUCH:", 0) == 0) {
                std::string slot = line.substr(6);
                while (!slot.empty() && (slot.back() == '\n' || slot.back() == '\r'))
                  slot.pop_back();
                stamps_.wrote(slot);
              }
              line.clear();
            }
          }
          (void)!::write(master_, buf, static_cast<size_t>(n));
        }
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) (void)!::write(deck_, buf, static_cast<size_t>(n));
      }
    }
  }
  Stamps& stamps_;
  int deck_ = -1, master_ = -1, slave_ = -1;
  std::string port_;
  std::jthread thread_;
};

// A deck that the bench plays itself on a pseudo-terminal (no simulator built).
class PtyDeck {
 public:
  explicit PtyDeck(Stamps& stamps) : stamps_(stamps) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    make_raw(slave_);
    port_ = name;
    thread_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      std::string pending;
      while (!stop.stop_requested()) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          if (pending.compare(0, nl, "PING") == 0) write_line("PONG_TAVRO");
      }
    });
  }
  ~PtyDeck() {
    thread_.request_stop();
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& port() const { return port_; }
  void touch(int slot) {
    stamps_.wrote(std::to_string(slot));
    write_line("TOUCH:" + std::to_string(slot));
  }

 private:
  void write_line(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string line = s + "\r\n";
    (void)!::write(master_, line.data(), line.size());
  }
  Stamps& stamps_;
  std::mutex mu_;
  int master_ = -1, slave_ = -1;
  std::string port_;
  std::jthread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Result {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};

Result run(tavro::DeviceLink::Pacing pacing, int touches, const fs::path& dir) {
  Stamps stamps;
  std::atomic<int> connected{0};
  std::string port;
  std::unique_ptr<tavro::VirtualDeck> sim;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<PtyDeck> pty;
#ifdef TAVRO_SIM
  sim = std::make_unique<tavro::VirtualDeck>();
  tavro::VirtualDeck::StartOptions o;
  o.simulator = TAVRO_SIM;
  o.flash_dir = dir / "flash";
  o.registry_dir = dir / "run";
  o.unpaced = true;
  if (std::string err = sim->start(o); !err.empty()) {
    std::fprintf(stderr, "simulator: %s\n", err.c_str());
    std::exit(1);
  }
  relay = std::make_unique<Relay>(sim->port(), stamps);
  port = relay->port();
#else
  pty = std::make_unique<PtyDeck>(stamps);
  port = pty->port();
#endif
  tavro::DeviceLink::Callbacks cb;
  cb.on_connected = [&] { ++connected; };
  cb.on_touch = [&](tavro::RecordPtr, std::string key) { stamps.action_started(key); };
  OneDeck services({port, "Tavro Bench Deck"}, dir / "no-registry");
  tavro::Runtime rt(tavro::Paths::with(dir, dir), services);
  tavro::DeviceLink::Options opt;
  opt.pacing = pacing;
  tavro::Deck deck(rt);
  tavro::DeviceLink link(deck, std::move(cb), std::move(opt));
  link.start_serial_worker();
  link.start_hardware_loop();
  for (int i = 0; i < 200 && connected == 0; ++i) std::this_thread::sleep_for(50ms);
  if (connected == 0) {
    std::fprintf(stderr, "deck not found\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(500ms);  // let the deck settle after its redraw
  std::mt19937 rng(7);
  for (int i = 0; i < touches; ++i) {
    const int slot = i % 15;
    if (sim) {
      auto [x, y] = tavro::VirtualDeck::slot_centre(slot);
      sim->tap(x, y);  // press, ~80 ms hold, release
    } else {
      pty->touch(slot);
    }
    // Beyond the 0.15 s debounce plus one 40 ms pass, at a random phase against the pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(sim ? 120 : 200) +
                                std::chrono::microseconds(rng() % 40000));
  }
  std::this_thread::sleep_for(300ms);
  link.stop();
  Result r;
  std::lock_guard<std::mutex> lock(stamps.mu);
  r.n = stamps.latencies_ms.size();
  r.p50 = percentile(stamps.latencies_ms, 50);
  r.p99 = percentile(stamps.latencies_ms, 99);
  return r;
}

// Threads that keep every CPU busy at idle priority while alive.
class IdleSpinners {
 public:
  IdleSpinners() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        sched_param none{};
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~IdleSpinners() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  const int touches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  tavro::set_log_sink([](const std::string&) {});
  const fs::path dir =
      fs::temp_directory_path() / ("tavro-bench-touch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Lines go to the log; keep standard output for the figures.
  std::FILE* keep = ::fdopen(::dup(1), "w");
  std::fflush(stdout);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  Result event = run(tavro::DeviceLink::Pacing::kEventDriven, touches, dir / "event");
  Result polled = run(tavro::DeviceLink::Pacing::kPolled, touches, dir / "polled");
  Result awake;
  {
    IdleSpinners spinners;
    awake = run(tavro::DeviceLink::Pacing::kEventDriven, touches, dir / "awake");
  }
  std::fprintf(keep, "deck: %s\n",
#ifdef TAVRO_SIM
               "tavro-deck-sim --unpaced"
#else
               "pseudo-terminal (simulator not built)"
#endif
  );
  std::fprintf(keep, "touches_event_driven: %zu of %d\n", event.n, touches);
  std::fprintf(keep, "touch_latency_event_driven_p50: %.3f ms\n", event.p50);
  std::fprintf(keep, "touch_latency_event_driven_p99: %.3f ms\n", event.p99);
  std::fprintf(keep, "touch_latency_event_driven_cpus_awake_p50: %.3f ms\n", awake.p50);
  std::fprintf(keep, "touch_latency_event_driven_cpus_awake_p99: %.3f ms\n", awake.p99);
  std::fprintf(keep, "touches_polled_40ms: %zu of %d\n", polled.n, touches);
  std::fprintf(keep, "touch_latency_polled_40ms_p50: %.3f ms\n", polled.p50);
  std::fprintf(keep, "touch_latency_polled_40ms_p99: %.3f ms\n", polled.p99);
  std::fprintf(keep,
               "ratio: %.1f (polled p99 / event-driven p99; goal event-driven p99 <= 5 ms: %s)\n",
               event.p99 > 0 ? polled.p99 / event.p99 : 0.0, event.p99 <= 5.0 ? "met" : "missed");
  std::fclose(keep);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
