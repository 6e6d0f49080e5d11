// The audio device catalogue and its route. The virtual microphone mixer and the
// soundboard are a subsystem of their own (mixer_subsystem.h), after this one.
//
// Thread contract: as tavro::Subsystem. It starts no threads of its own yet; the catalogue
// runs on request threads.
#pragma once

#include "server/subsystem.h"

namespace tavro {

class AudioSubsystem : public Subsystem {
 public:
  const char* name() const override { return "audio"; }
  void install(Runtime& rt, RouteTable& routes) override;
};

}  // namespace tavro
