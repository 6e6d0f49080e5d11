#include "audio/audio_subsystem.h"

#include "audio/catalogue_routes.h"
#include "core/runtime.h"

namespace tavro {

void AudioSubsystem::install(Runtime& /*rt*/, RouteTable& routes) {
  // One line per part of audio routing.
  register_catalogue_routes(routes);
}

}  // namespace tavro
