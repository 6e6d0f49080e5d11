// The virtual microphone mixer and the soundboard as a start-up subsystem. At load time it
// creates the stopped `audio_manager` (Runtime::audio_manager) and registers the
// soundboard's action types and /api/stop_sounds; in the serving instance it runs the
// mixer's boot start. No audio library is opened here: the soundboard opens the default
// output device on first use, the mixer its device library when it starts.
//
// Thread contract: as Subsystem (http/subsystem.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/audio_engine.h"
#include "audio/soundboard.h"
#include "core/registration.h"
#include "http/subsystem.h"

namespace tavro {

struct MixerOptions {
  AudioEngineDeps audio;
  // Opens the default output device; nullptr with the reason when there is none. Called on
  // first use, not at install.
  std::function<std::shared_ptr<platform::DefaultOutput>(std::string* error)> open_default_output;
};

// The mixer's start at boot: when a virtual output is configured, passthrough from
// `mic_passthrough` and a start from `mic_in_id` to `virtual_out_id`. Logs; never fails.
void boot_start_mixer(Runtime& rt, AudioEngine& mixer);

class MixerSubsystem : public Subsystem {
 public:
  MixerSubsystem();  // the system's libraries
  explicit MixerSubsystem(MixerOptions options) : options_(std::move(options)) {}
  ~MixerSubsystem() override { stop(); }
  const char* name() const override { return "mixer"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop() override;
  Soundboard* soundboard() { return soundboard_.get(); }

 private:
  MixerOptions options_;
  Runtime* rt_ = nullptr;
  std::shared_ptr<AudioEngine> engine_;
  std::unique_ptr<Soundboard> soundboard_;
  Registrations registrations_;  // the action types
};

}  // namespace tavro
