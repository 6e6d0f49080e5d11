// The subsystems of this build (server/subsystem.h), in start order: the one list is in
// app/subsystems.cpp.
#pragma once

#include <memory>
#include <vector>

#include "http/subsystem.h"

namespace tavro {

std::vector<std::unique_ptr<Subsystem>> make_subsystems();

}  // namespace tavro
