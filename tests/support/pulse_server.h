// Linux test helper: a private PulseAudio daemon with one null sink ("test_out", the
// default), in its own XDG_RUNTIME_DIR, so tests can run in parallel. The constructor
// points this process's XDG_RUNTIME_DIR at it; the destructor kills the daemon. With
// `sine_mic` it also has a sine source ("test_mic", the default microphone; the dependable
// test microphone, since a null sink's monitor read through the audio library gives almost
// nothing during a stream's first seconds).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace tavro::testing {

class PulseServer {
 public:
  struct Options {
    bool sine_mic = false;
    int sine_frequency = 440;
  };
  PulseServer() : PulseServer(Options{}) {}
  explicit PulseServer(const Options& options) {
    chmod(dir_.path().c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
    const std::string sine =
        "--load=module-sine-source source_name=test_mic rate=48000 frequency=" +
        std::to_string(options.sine_frequency);
    std::vector<const char*> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     log.c_str(),
                                     "--load=module-native-protocol-unix",
                                     "--load=module-null-sink sink_name=test_out rate=48000"};
    if (options.sine_mic) argv.push_back(sine.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, const_cast<char**>(argv.data()), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ok_ = pid_ > 0 && wait_until([] { return pactl("info"); }, std::chrono::seconds(10));
    if (ok_) ok_ = pactl("set-default-sink test_out");
    if (ok_ && options.sine_mic) ok_ = pactl("set-default-source test_mic");
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }

  // Runs pactl with `args` against this daemon; true on exit status 0.
  static bool pactl(const std::string& args) {
    return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace tavro::testing
