// Versions as numbers: "1.0.11" is newer than "1.0.9", and "1.0.11.0" (a Windows file
// version) is the same as "1.0.11".
//
// Thread contract: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace tavro {

// Compares `a` with `b` part by part (whole numbers between dots, a missing part counting
// as 0): negative when `a` is older, 0 when equal, positive when newer. nullopt when either
// is not such a version ("", "1.x", "1..2", "v1", a part too large to hold).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether `offered` is a version newer than `running` (false when either is not a version).
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace tavro
