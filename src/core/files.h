// Small file-writing helpers shared by the upload routes.
//
// Thread contract: free functions, safe from any thread (each call works on its own path).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

// Writes `data` as the whole of a new file at `path` (an existing file is replaced). On
// failure the partial file is removed, `error` says which file, and the result is false.
bool write_new_file(const std::filesystem::path& path, std::string_view data, std::string* error);

}  // namespace tavro
