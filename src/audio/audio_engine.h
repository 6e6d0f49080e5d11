// The virtual microphone mixer: one full-duplex stream from a microphone to the virtual
// output device. Each block it copies the microphone through (when asked), adds the clips
// that are playing, in the order they were added, limits the sum to -1..1 and writes it
// out. The program has one, `audio_manager` (Runtime::audio_manager).
//
// Thread contract: start and stop may be called from any thread; they are serialised by a
// mutex of their own, which the block callback never takes. play may be called from any
// thread: it decodes and converts the file before it takes `lock`, and holds it only to move
// the prepared clip in. audio_callback runs on the audio library's thread, holds `lock` for
// the whole pass, allocates and frees nothing: finished clips go to a reclaim list (its room
// made by play beforehand) that the next play or stop frees.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixing.h"
#include "base/mutex.h"
#include "platform/audio_host.h"
#include "platform/sound_file.h"

namespace tavro {

// What the mixer opens and reads; the program passes the real library and decoder, tests
// fakes.
struct AudioEngineDeps {
  // The audio device library, or nullptr with the reason when it is unavailable.
  std::function<std::shared_ptr<platform::AudioHost>(std::string* error)> host;
  std::function<std::optional<platform::DecodedSound>(const std::filesystem::path&,
                                                      std::string* error)>
      decode;
  // The low-latency twin lookup (resolve_wasapi_device).
  std::function<int(platform::AudioHost* host, int index, bool is_input)> twin;
};

// The system's audio library, libsndfile and the WASAPI twin lookup.
AudioEngineDeps system_audio_engine_deps();

class AudioEngine {
 public:
  explicit AudioEngine(AudioEngineDeps deps);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Stops any running stream, then opens and starts one from `in_idx` (a catalogue id, a
  // device name, or none/-1/"none" for the default input) to `out_idx`. Logs and returns
  // false on failure.
  bool start(const Json& in_idx, const Json& out_idx);
  // Stops and closes the stream; never fails. Clips stay and resume at the next start.
  void stop();
  // One block: `in` has frames × ch_in samples (may be nullptr), `out` room for
  // frames × ch_out.
  void audio_callback(const float* in, float* out, unsigned long frames);
  // Adds the file as a clip; its id, or nullopt when the mixer is stopped or the file
  // cannot be used (logged).
  std::optional<std::string> play(const std::filesystem::path& file_path, double volume = 1.0);

  bool is_running() const { return is_running_.load(); }
  int fs() const { return kMixerRate; }
  int ch_in() const { return ch_in_.load(); }
  int ch_out() const { return ch_out_.load(); }
  // Copy the microphone into the output; read once per block.
  std::atomic<bool> passthrough_enabled{false};

  // Clips waiting or playing (for tests and the benchmark).
  size_t clip_count() EXCLUDES(lock);

 private:
  struct Clip {
    std::string id;
    std::vector<float> data;  // interleaved, 48000 Hz
    int channels = 1;
    size_t frames = 0;
    size_t pos = 0;
    float volume = 1.0f;
  };
  using ClipList = std::vector<std::unique_ptr<Clip>>;

  bool open_stream(const Json& in_idx, const Json& out_idx) REQUIRES(start_stop_);
  void stop_locked() REQUIRES(start_stop_);
  // Under `lock`: appends `clip` (when given) and empties the reclaim list, after making
  // room outside the lock. Returns the finished clips, for the caller to free unlocked.
  ClipList swap_in(std::unique_ptr<Clip> clip) EXCLUDES(lock);

  AudioEngineDeps deps_;
  Mutex start_stop_;  // serialises start and stop
  std::unique_ptr<platform::AudioStream> stream GUARDED_BY(start_stop_);
  std::atomic<bool> is_running_{false};
  std::atomic<int> ch_in_{1};
  std::atomic<int> ch_out_{2};

  Mutex lock;
  ClipList active_sounds GUARDED_BY(lock);  // insertion order
  // Finished clips, freed outside the callback. Its capacity always covers every clip in
  // active_sounds, so the callback's push never allocates.
  ClipList reclaim_ GUARDED_BY(lock);
};

}  // namespace tavro
