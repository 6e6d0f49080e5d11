// Unpacking a downloaded archive into one folder and nowhere else. Every entry name is
// checked before anything is written: an absolute path, a drive letter or other ":", a
// backslash, a ".." component (or one of dots and spaces only, which Windows may read as
// ".."), an empty name or a symbolic link refuses the whole archive,
// and then no entry at all is written. Directories named by the entries are created inside
// the folder.
//
// Thread contract: a free function over one archive; the caller's thread only.
#pragma once

#include <filesystem>
#include <string>

#include "platform/zip_archive.h"

namespace tavro {

// Why `name` may not be written below the target folder; empty when it may.
std::string unsafe_entry_reason(const std::string& name);

// Writes every entry of `archive` below `folder`. Empty on success, else why not.
std::string extract_zip_into(platform::ZipArchive& archive, const std::filesystem::path& folder);

}  // namespace tavro
