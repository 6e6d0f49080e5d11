// The program version, reported by the API and compared with the update manifest.
#pragma once

namespace tavro {

inline constexpr const char* VERSION = "1.0.11";

}  // namespace tavro
