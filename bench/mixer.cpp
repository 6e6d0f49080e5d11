// The virtual microphone mixer's costs.
//
// 1. The block callback: its time per 1024-frame block (stereo microphone passthrough and
//    16 stereo clips playing at once), p50 and p99 over many blocks, against the 21.3 ms a
//    block lasts at 48 kHz (goal: p99 within 2 % of it, about 0.43 ms).
// 2. What play() takes in memory for a 3-minute stereo MP3 at 44.1 kHz (made with sox; the
//    part is skipped when sox is missing): the clip it keeps, the resident growth after it
//    returned, and its peak during decoding and conversion.
//
// Wall-clock figures include the time a loaded machine runs other work; the CPU figures
// are the block's own cost.
//
// Usage: bench_mixer [blocks, default 3000] | grep -v '^\['
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "core/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A library with one stereo microphone and one stereo output whose stream the bench runs.
class BenchHost : public tavro::platform::AudioHost {
 public:
  std::vector<tavro::platform::AudioHostApi> host_apis() override { return {{0, "bench"}}; }
  std::vector<tavro::platform::AudioDeviceInfo> devices() override {
    return {{0, "Mic", 0, 2, 0, 48000}, {1, "Out", 0, 0, 2, 48000}};
  }
  std::optional<tavro::platform::AudioDeviceInfo> device(int index) override {
    auto all = devices();
    if (index < 0 || index >= static_cast<int>(all.size())) return std::nullopt;
    return all[index];
  }
  int default_input_device() override { return 0; }
  int default_output_device() override { return 1; }
  std::unique_ptr<tavro::platform::AudioStream> open_duplex(
      const tavro::platform::DuplexStreamParams&, tavro::platform::AudioBlockCallback cb,
      std::string*) override {
    callback = std::move(cb);
    struct Stream : tavro::platform::AudioStream {
      void stop() override {}
    };
    return std::make_unique<Stream>();
  }
  std::unique_ptr<tavro::platform::AudioPlayback> play(int,
                                                       std::shared_ptr<const std::vector<float>>,
                                                       int, int, std::string* error) override {
    *error = "not in the bench";
    return nullptr;
  }
  tavro::platform::AudioBlockCallback callback;
};

// This thread's CPU time in microseconds: the block's own cost, without the time the
// shared machine's scheduler gave to others meanwhile.
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
}

void bench_callback(int blocks) {
  auto host = std::make_shared<BenchHost>();
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
  // Each round adds 16 clips that last exactly the round's blocks, so the last block of a
  // round also removes them all.
  constexpr int kRound = 400;
  tavro::platform::DecodedSound clip;
  clip.channels = 2;
  clip.sample_rate = 48000;
  clip.samples.resize(static_cast<size_t>(kRound) * 1024 * 2);
  for (float& s : clip.samples) s = noise(rng);
  tavro::AudioEngineDeps deps;
  deps.host = [host](std::string*) {
    return std::static_pointer_cast<tavro::platform::AudioHost>(host);
  };
  deps.decode = [&clip](const fs::path&, std::string*) { return std::optional(clip); };
  tavro::AudioEngine engine(deps);
  engine.passthrough_enabled = true;
  if (!engine.start(tavro::Json(), 1)) return;
  std::vector<float> in(1024 * 2), out(1024 * 2);
  for (float& s : in) s = noise(rng);
  std::vector<double> us, cpu;
  us.reserve(blocks);
  cpu.reserve(blocks);
  size_t most = 0;
  for (int b = 0; b < blocks; ++b) {
    if (b % kRound == 0) {
      for (int i = 0; i < 16; ++i) engine.play("clip.wav", 0.5);
      most = std::max(most, engine.clip_count());
    }
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_us();
    host->callback(in.data(), out.data(), 1024);
    cpu.push_back(thread_cpu_us() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("mixer_clips: %zu\n", most);
  const double block_us = 1024.0 / 48000.0 * 1e6;
  std::printf("mixer_block_p50: %.1f us\n", percentile(us, 0.5));
  std::printf("mixer_block_p99: %.1f us\n", percentile(us, 0.99));
  std::printf("mixer_block_max: %.1f us\n", percentile(us, 1.0));
  std::printf("mixer_block_cpu_p50: %.1f us\n", percentile(cpu, 0.5));
  std::printf("mixer_block_cpu_p99: %.1f us\n", percentile(cpu, 0.99));
  std::printf("ratio: %.4f (goal <= 0.02 of the %.0f us block, at p99)\n",
              percentile(us, 0.99) / block_us, block_us);
  std::printf("ratio_cpu: %.4f (goal <= 0.02, the block's own CPU time at p99)\n",
              percentile(cpu, 0.99) / block_us);
}

void bench_play_memory() {
  const fs::path dir =
      fs::temp_directory_path() / ("tavro-bench-mixer-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path mp3 = dir / "x.mp3";
  const std::string cmd =
      "sox -n -r 44100 -c 2 '" + mp3.string() + "' synth 180 sine 440 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(mp3)) {
    std::printf("play_memory: skipped (sox is missing or cannot write MP3)\n");
    fs::remove_all(dir);
    return;
  }
  auto host = std::make_shared<BenchHost>();
  tavro::AudioEngineDeps deps = tavro::system_audio_engine_deps();
  deps.host = [host](std::string*) {
    return std::static_pointer_cast<tavro::platform::AudioHost>(host);
  };
  tavro::AudioEngine engine(deps);
  if (!engine.start(tavro::Json(), 1)) return;
  // Load the library once, so its own pages are not counted.
  std::string err;
  tavro::platform::decode_sound_file(dir / "none.wav", &err);
  const long before = status_kib("VmRSS");
  reset_peak();
  const auto t0 = Clock::now();
  const auto id = engine.play(mp3, 1.0);
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const long after = status_kib("VmRSS");
  const long peak = status_kib("VmHWM");
  if (!id) {
    std::printf("play_memory: play failed\n");
  } else {
    // The clip: 180 s at 48 kHz, 2 channels of 4-byte samples.
    std::printf("play_clip_bytes: %.1f MiB\n", 180.0 * 48000 * 2 * 4 / (1 << 20));
    std::printf("play_rss_growth: %.1f MiB\n", (after - before) / 1024.0);
    std::printf("play_rss_peak_growth: %.1f MiB\n", (peak - before) / 1024.0);
    std::printf("play_time: %.0f ms\n", took);
  }
  engine.stop();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
  bench_callback(blocks);
  bench_play_memory();
  return 0;
}
