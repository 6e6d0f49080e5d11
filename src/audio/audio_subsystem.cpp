/*
 * Connects the audio routes and tools to the server's life cycle. install must run first: it
 * stores the runtime that start reads and creates the tools that stop shuts down.
 */
#include "audio/audio_subsystem.h"

#include "audio/catalogue_routes.h"
#include "audio/routing_routes.h"
#include "audio/virtual_cable_routes.h"
#include "core/runtime.h"

namespace tavro {

void AudioSubsystem::install(Runtime& rt, RouteTable& routes) {
  rt_ = &rt;
  // One line per part of audio routing.
  VirtualCableOptions cable;
  // Registered first, because the virtual cable routes take the returned devices_changed callback.
  cable.devices_changed = register_catalogue_routes(routes);
  register_virtual_cable_routes(routes, std::move(cable));
  register_routing_routes(routes, rt);
  tools_ = std::make_unique<SoundTools>(deck_, deps_);
  tools_->register_routes(routes);
}

void AudioSubsystem::start() {
  if (rt_) restore_virtual_microphone(rt_->state.fields());
}

void AudioSubsystem::stop() {
  if (tools_) tools_->shutdown();
}

}  // namespace tavro
