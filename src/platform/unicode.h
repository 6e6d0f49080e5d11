// Unicode text operations on UTF-8 strings: compatibility decomposition with the combining
// marks dropped, and upper and lower case.
//
// Thread contract: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavro::platform {

// NFKD, then every combining character dropped ("Žluťoučký" -> "Zlutoucky"). Characters
// without a decomposition stay as they are. Invalid UTF-8 bytes are dropped.
std::string strip_diacritics(std::string_view utf8);

// Simple (one-to-one) case mappings of every code point; other characters unchanged.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

}  // namespace tavro::platform
