// The audio device catalogue and its route, and the virtual cable route. The virtual
// microphone mixer and the soundboard are a subsystem of their own (mixer_subsystem.h),
// after this one: its start (the mixer's boot start) follows this one's, which makes the
// virtual microphone again for a user who set it up.
//
// Thread contract: as tavro::Subsystem. It starts no threads of its own; the routes run on
// request threads, start on the starting thread.
#pragma once

#include "server/subsystem.h"

namespace tavro {

class AudioSubsystem : public Subsystem {
 public:
  const char* name() const override { return "audio"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;

 private:
  Runtime* rt_ = nullptr;
};

}  // namespace tavro
