// Writing a file so that it survives a crash or power loss, and replacing one file by
// another in one step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::platform {

// Each returns an empty text on success, else the error's text.

// Creates or truncates `path`, writes `data` and flushes it to the disk.
std::string write_file_synced(const std::filesystem::path& path, std::string_view data);

// Renames `from` to `to`, replacing `to` when it exists, in one step, then makes the
// directory entry durable.
std::string replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tavro::platform
