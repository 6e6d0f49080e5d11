// The monitors' cost and their effect on touches.
//
// 1. One 2 s block (CPU and memory, the media query with one player playing on a private
//    session bus, the mute read from the default PulseAudio sink when one answers): its
//    duration over many runs.
// 2. Touch latency (deck writes "TOUCH:n" -> the action starts) for touches that arrive
//    just as a 2 s block starts: the link's passes are paced by a clock that jumps 301 s per
//    pass, so every pass finds both blocks due, and the forecast request is a stand-in that
//    takes 2 s (its time limit), so it is nearly always under way. Measured as the program
//    runs them (blocks on their own threads), and, for comparison, with the 2 s block run
//    on the link's own thread after its reads.
//
// Usage: bench_monitor_pass [touches per mode, default 200] 2>/dev/null | grep -v '^[A-Z[]'
// (the program's log lines go to standard output too)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "monitors/monitor_schedule.h"
#include "monitors/system_monitor.h"
#include "one_deck.h"
#include "platform/services.h"
#include "pulse_server.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("%-44s n=%-4zu median %7.3f ms  p95 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
              v.size(), percentile(v, 0.5), percentile(v, 0.95), percentile(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

// A child process with a pipe on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Child(std::vector<std::string> argv) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC)) return;
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  std::string line() {
    std::string s;
    char c;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  void send(const std::string& l) { (void)!write(in, (l + "\n").data(), l.size() + 1); }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    close(in);
    close(out);
  }
};

struct SlowForecast : tavro::platform::HttpClient {
  tavro::platform::HttpClientResponse fetch(const tavro::platform::HttpClientRequest& r,
                                            const tavro::platform::HttpBodySink&) override {
    std::this_thread::sleep_for(r.timeout);
    return {0, {}, {}, "timed out"};
  }
};

tavro::SystemMonitorSeams real_seams() {
  tavro::SystemMonitorSeams seams;
  seams.media = tavro::platform::make_media_sessions();
  seams.http = std::make_shared<SlowForecast>();
  return seams;
}

struct Deck {
  int master = -1, slave = -1;
  std::string port;
  std::atomic<bool> stop{false};
  std::thread reader;
  Deck() {
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) std::exit(1);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    port = name;
    // Answers the probe and swallows everything else.
    reader = std::thread([this] {
      std::string buf;
      while (!stop) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[512];
        const ssize_t n = read(master, b, sizeof b);
        if (n <= 0) continue;
        buf.append(b, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          if (buf.compare(0, 4, "PING") == 0) write_line("PONG_TAVRO");
          buf.erase(0, nl + 1);
        }
      }
    });
  }
  void write_line(const std::string& l) { (void)!write(master, (l + "\r\n").data(), l.size() + 2); }
  ~Deck() {
    stop = true;
    reader.join();
    close(master);
    close(slave);
  }
};

// Touches written at the start of a 2 s block (from inside it), so each one meets a block
// that has just begun; in the own-threads mode the forecast request is also under way.
// A clock that moves 301 s on each reading, so every link pass finds both blocks due. Read
// only by the schedule, on the link's thread.
class EveryPassDue : public tavro::platform::Clock {
 public:
  time_point now() override { return t_ += std::chrono::seconds(301); }
  bool wait_until(std::stop_token stop, time_point) override { return !stop.stop_requested(); }

 private:
  time_point t_ = std::chrono::steady_clock::now();
};

std::vector<double> touch_run(bool own_threads, int touches) {
  Deck deck;
  OneDeck services({deck.port, "Tavro Bench Deck"}, fs::temp_directory_path() / "no-registry");
  tavro::Runtime rt(tavro::Paths::with(fs::temp_directory_path(), fs::temp_directory_path()),
                    services);
  tavro::GridPtr grid = tavro::make_empty_grid();
  for (int i = 0; i < tavro::SLOT_COUNT; ++i) {
    rt.state.set_slot(grid, std::to_string(i), tavro::make_record({{"type", "url"}}));
  }
  rt.state.set_page("main", grid);
  tavro::Deck out(rt);
  tavro::SystemMonitor monitor(out, real_seams());
  std::mutex mu;
  std::string pending;  // the slot to touch at the next block's start
  std::map<std::string, Clock::time_point> written;
  std::vector<double> latencies;
  std::atomic<bool> weather_running{false};
  int during_weather = 0;

  auto system_block = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!pending.empty()) {
        written[pending] = Clock::now();
        if (weather_running) ++during_weather;
        deck.write_line("TOUCH:" + pending);
        pending.clear();
      }
    }
    monitor.poll_system_monitors();
  };
  EveryPassDue clock;
  tavro::MonitorSchedule schedule({system_block,
                                   [&] {
                                     weather_running = true;
                                     monitor.poll_weather();
                                     weather_running = false;
                                   },
                                   [&] { monitor.release_volume_control(); }},
                                  clock);
  if (own_threads) {
    schedule.start();
    rt.on_link_pass = [&] { schedule.on_link_pass(); };
  } else {
    rt.on_link_pass = system_block;
  }

  tavro::DeviceLink::Callbacks cb;
  cb.on_touch = [&](tavro::RecordPtr, std::string slot) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    auto it = written.find(slot);
    if (it == written.end()) return;
    latencies.push_back(ms(now - it->second));
    written.erase(it);
  };
  tavro::DeviceLink link(out, std::move(cb));
  link.start_serial_worker();
  link.start_hardware_loop();
  while (!link.has_connection()) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);

  for (int i = 0; i < touches; ++i) {
    const std::string slot = std::to_string(i % tavro::SLOT_COUNT);
    {
      std::lock_guard<std::mutex> lock(mu);
      pending = slot;
    }
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(2ms);
      std::lock_guard<std::mutex> lock(mu);
      if (pending.empty() && !written.count(slot)) break;
    }
    std::this_thread::sleep_for(160ms);  // past the 150 ms debounce
  }
  link.stop();
  schedule.stop();
  if (own_threads) {
    std::printf("  (%d of %zu touches met a forecast request under way)\n", during_weather,
                latencies.size());
  }
  return latencies;
}

}  // namespace

int main(int argc, char** argv) {
  const int touches = argc > 1 ? std::atoi(argv[1]) : 200;
  // A PulseAudio daemon of its own with a null sink, for the mute read.
  tavro::testing::PulseServer pulse;
  if (!pulse.ok()) std::printf("(no PulseAudio daemon: the block skips the mute read)\n");
  std::unique_ptr<Child> bus, player;
#ifdef MPRIS_PLAYER
  bus = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                               "--nofork", "--print-address"});
  const std::string address = bus->line();
  if (!address.empty()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    player =
        std::make_unique<Child>(std::vector<std::string>{MPRIS_PLAYER, "bench", "bench-player"});
    player->line();
    player->send("play Bench Artist|Bench Title");
    player->line();
  }
#endif
  // 1. The 2 s block alone.
  {
    tavro::Runtime rt(tavro::Paths::with(fs::temp_directory_path(), fs::temp_directory_path()));
    tavro::Deck deck(rt);
    tavro::SystemMonitor monitor(deck, real_seams());
    std::vector<double> runs;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      monitor.poll_system_monitors();
      runs.push_back(ms(Clock::now() - t0));
    }
    std::printf("media: %s / %s (%s)\n", rt.state.get(&tavro::StateFields::current_artist).c_str(),
                rt.state.get(&tavro::StateFields::current_song).c_str(),
                rt.state.get(&tavro::StateFields::media_source).value_or("none").c_str());
    print("one 2 s block", runs);
    monitor.release_volume_control();
  }
  // 2. Touches while the blocks run.
  print("touch -> action, blocks on their own threads", touch_run(true, touches));
  print("touch -> action, 2 s block on the link thread", touch_run(false, touches / 2));
  return 0;
}
