// Self-update as a subsystem: GET /api/check_update and POST /api/do_update.
#pragma once

#include <memory>

#include "http/subsystem.h"
#include "update/update_service.h"

namespace tavro {

// `options` empty: the build's own (default_update_options); tests pass theirs.
std::unique_ptr<Subsystem> make_update_subsystem(std::optional<UpdateOptions> options = {});

}  // namespace tavro
