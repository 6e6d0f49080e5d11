// Linux test helpers for hearing what reached a sound-server source: record it with parec
// into a WAV file (mono, 48 kHz) and measure the recording with sox (level and rough
// frequency). Use with PulseServer (pulse_server.h); both tools run under `timeout`, so a
// stuck server cannot hang a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavro::testing {

// How many recording streams the current sound server has (XDG_RUNTIME_DIR's); -1 when
// pactl cannot say.
inline int recording_streams() {
  FILE* p = popen("timeout 10 pactl list short source-outputs 2>/dev/null", "r");
  if (!p) return -1;
  int lines = 0;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) ++lines;
  return pclose(p) == 0 ? lines : -1;
}

// Waits until the server has more than `before` recording streams: a recorder started
// after the count was taken is then hearing. False after 10 s.
inline bool wait_for_recorder(int before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const int now = recording_streams();
    if (now > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Records `seconds` of `source` into `wav` from construction on, and returns once the
// recorder's stream is there (or after 10 s without it); wait() for the file.
class SourceRecording {
 public:
  SourceRecording(const std::string& source, const std::filesystem::path& wav, int seconds)
      : seconds_(seconds) {
    const int streams_before = recording_streams();
    const std::string secs = std::to_string(seconds);
    const std::string device = "--device=" + source;
    const std::string file = wav.string();
    // SIGINT ends parec cleanly, with the WAV header written.
    const char* argv[] = {
        "timeout",           "-s",           "INT",          secs.c_str(), "parec", device.c_str(),
        "--file-format=wav", "--rate=48000", "--channels=1", file.c_str(), nullptr};
    if (posix_spawnp(&pid_, "timeout", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    if (pid_ > 0 && streams_before >= 0) wait_for_recorder(streams_before);
  }
  ~SourceRecording() { wait(); }
  SourceRecording(const SourceRecording&) = delete;
  SourceRecording& operator=(const SourceRecording&) = delete;

  // True when parec ran to its time limit (timeout's exit status 124) or ended cleanly.
  bool wait() {
    if (pid_ <= 0) return done_ok_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_ + 10);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    done_ok_ =
        r > 0 && WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 0);
    return done_ok_;
  }

 private:
  int seconds_;
  pid_t pid_ = -1;
  bool done_ok_ = false;
};

struct WavStats {
  bool ok = false;
  double seconds = 0;
  double peak = 0;  // maximum amplitude, 0..1
  double rms = 0;
  int rough_frequency = 0;  // Hz
  std::string text;         // sox's report, for failure messages
};

// `sox wav -n trim skip stat`: the recording from `skip_seconds` on.
inline WavStats measure_wav(const std::filesystem::path& wav, double skip_seconds = 0) {
  WavStats stats;
  const std::string cmd = "timeout 20 sox '" + wav.string() + "' -n trim " +
                          std::to_string(skip_seconds) + " stat 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return stats;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) stats.text += buf;
  const int rc = pclose(p);
  std::istringstream lines(stats.text);
  std::string line;
  auto value = [&](const char* label, double* out) {
    if (line.rfind(label, 0) == 0) *out = std::stod(line.substr(line.find(':') + 1));
  };
  double freq = 0;
  while (std::getline(lines, line)) {
    value("Length (seconds):", &stats.seconds);
    value("Maximum amplitude:", &stats.peak);
    value("RMS     amplitude:", &stats.rms);
    value("Rough   frequency:", &freq);
  }
  stats.rough_frequency = static_cast<int>(freq);
  stats.ok = rc == 0 && stats.seconds > 0;
  return stats;
}

// Records `source` for `seconds` into `wav` while `act` runs (right after the recorder
// starts), and measures the recording. A recording with no samples at all means the
// recorder got nothing from the server, which a loaded machine does now and then, not that
// the sound was missing (silence still has samples): that one is made again, `act` too.
template <typename Act>
WavStats record_while(const std::string& source, const std::filesystem::path& wav, int seconds,
                      Act&& act) {
  WavStats stats;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool recorded = false;
    {
      SourceRecording recording(source, wav, seconds);
      act();
      recorded = recording.wait();
    }
    stats = measure_wav(wav);
    if (!recorded) stats.ok = false;
    if (stats.ok) break;
  }
  return stats;
}

}  // namespace tavro::testing
