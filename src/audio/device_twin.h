// The low-latency twin lookup (resolve_wasapi_device). The device catalogue owns it; until
// the catalogue is part of the tree, device_twin.cpp provides the same lookup.
//
// The twin of a catalogue device: the first WASAPI device, in index order, whose name
// contains the device's base name (its name cut before the first " (") and which has
// channels in the wanted direction. Elsewhere (no WASAPI host API, no match, an index that
// names no device, no audio library) the index comes back unchanged.
//
// Thread contract: any thread; reads the host's device list and keeps nothing.
#pragma once

#if __has_include("audio/audio_catalogue.h")
#include "audio/audio_catalogue.h"
#else
#include "platform/audio_host.h"

namespace tavro {

int resolve_wasapi_device(platform::AudioHost* host, int index, bool is_input);

}  // namespace tavro
#endif
