// The device catalogue's route: GET /api/sound_info.
//
// Thread contract: registration on the main thread at load time; the handler runs on its
// request's thread and waits there for the query child (up to 5 s). A catalogue younger
// than kCatalogueMaxAge is answered from memory; requests that come while the child runs
// wait for its answer instead of starting one each.
#pragma once

#include <chrono>
#include <functional>

#include "audio/audio_catalogue.h"
#include "http/route_table.h"

namespace tavro {

// Where the route takes its lists from; empty: get_audio_devices_robust() (the query child
// of our own executable).
using CatalogueSource = std::function<AudioCatalogue()>;

constexpr std::chrono::milliseconds kCatalogueMaxAge{3000};

// Returns the function that forgets the kept catalogue, for whatever adds or removes
// devices (callable from any thread).
std::function<void()> register_catalogue_routes(
    RouteTable& routes, CatalogueSource source = {},
    std::chrono::milliseconds max_age = kCatalogueMaxAge);

}  // namespace tavro
