// The soundboard: the `soundboard` and `stop_sounds` action types and the route that stops
// the default device's channels. A press plays a sound file of the sounds folder on the
// primary device, an optional secondary device and the virtual output (through the mixer
// when it runs, else directly), one playback thread per device. A looping press registers
// one stop signal under the record's `id`; the next press of that record, or stop_sounds,
// sets it.
//
// The default output device is opened on its first use (a press that plays on "default",
// or /api/stop_sounds), not before: SDL and its mixer cost start-up time and memory that a
// session without sounds never needs. A failed open is not tried again.
//
// Thread contract: press, stop_sounds and stop_default_channels may be called from any
// thread, several at once. Playback threads are owned by the soundboard and joined by
// shutdown (also run by the destructor), which first ends every playback.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "audio/audio_engine.h"
#include "base/mutex.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/task_group.h"
#include "platform/default_output.h"

namespace tavro {

struct SoundboardDeps {
  AudioEngineDeps audio;  // the audio device library, the decoder, the twin lookup
  // Opens the default output device (SDL2_mixer); nullptr with the reason when it cannot.
  // Called at most once, on first use. Empty: there is no default output.
  std::function<std::shared_ptr<platform::DefaultOutput>(std::string* error)> open_default_output;
};

class Soundboard {
 public:
  Soundboard(Runtime& rt, AudioEngine& mixer, SoundboardDeps deps);
  ~Soundboard();
  Soundboard(const Soundboard&) = delete;
  Soundboard& operator=(const Soundboard&) = delete;

  // The `soundboard` action: plays the record's sound, or ends the loop of the same record.
  void press(const RecordPtr& record);
  // The `stop_sounds` action: every default-device channel, every one-shot playback and
  // every loop. Clips in the mixer play on.
  void stop_sounds();
  // /api/stop_sounds: only the default device's channels. Empty text, or the failure.
  std::string stop_default_channels();
  // Ends every playback and waits for the playback threads.
  void shutdown();

  bool has_loop(const std::string& id);

 private:
  using StopSignal = std::shared_ptr<Event>;
  void start_playback(const Json& selector, const StopSignal& stop,
                      const std::filesystem::path& file, double volume);
  void play_on_device(Json selector, StopSignal stop, const std::filesystem::path& file,
                      double volume);
  // Waits up to 100 ms; true when the playback is to end (its signal, or shutdown).
  bool wait_stop(const StopSignal& stop);
  // The default output, opened on the first call; nullptr with the reason when it could not
  // be. `open` false: only an output already opened (nullptr, no reason, before that).
  std::shared_ptr<platform::DefaultOutput> default_output(std::string* error, bool open = true);

  Runtime& rt_;
  AudioEngine& mixer_;
  SoundboardDeps deps_;
  Event closing_;

  Mutex output_mu_;  // held while the output opens, so that it opens once
  bool output_tried_ GUARDED_BY(output_mu_) = false;
  std::shared_ptr<platform::DefaultOutput> output_ GUARDED_BY(output_mu_);
  std::string output_error_ GUARDED_BY(output_mu_);

  Mutex loops_mu_;
  std::map<std::string, StopSignal> active_loops GUARDED_BY(loops_mu_);

  Mutex playbacks_mu_;
  std::set<std::shared_ptr<platform::AudioPlayback>> playbacks_ GUARDED_BY(playbacks_mu_);

  TaskGroup threads_;
};

}  // namespace tavro
