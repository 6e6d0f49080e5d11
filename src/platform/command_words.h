// Splitting a command line into words the way a POSIX shell does, without running one:
// blanks separate words; single quotes keep everything literally; double quotes keep
// everything but the backslash escapes of ", \, $, ` and newline; a backslash outside
// quotes keeps the next character literally (and a backslash-newline disappears). No
// expansion, substitution, redirection or globbing takes place: "$HOME", "*" and ">" are
// plain characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

// nullopt for an unterminated quote or a trailing lone backslash.
std::optional<std::vector<std::string>> split_command_words(std::string_view line);

}  // namespace tavro::platform
