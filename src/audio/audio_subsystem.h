// The audio device catalogue and its route, the virtual cable route, and the audio page's
// routes: routing and settings, the sound library, recording and the test tone. The virtual
// microphone mixer and the soundboard are a subsystem of their own (mixer_subsystem.h),
// after this one: its start (the mixer's boot start) follows this one's, which makes the
// virtual microphone again for a user who set it up.
//
// Thread contract: as tavro::Subsystem. The routes run on request threads, start on the
// starting thread; recordings run on threads owned by the sound tools, which stop() ends
// and joins.
#pragma once

#include <memory>

#include "audio/sound_routes.h"
#include "http/subsystem.h"

namespace tavro {

class AudioSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit AudioSubsystem(Deck& deck, SoundToolDeps deps = {})
      : deck_(deck), deps_(std::move(deps)) {}
  ~AudioSubsystem() override { stop(); }
  const char* name() const override { return "audio"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop() override;

 private:
  Deck& deck_;
  Runtime* rt_ = nullptr;
  SoundToolDeps deps_;
  std::unique_ptr<SoundTools> tools_;
};

}  // namespace tavro
