/*
 * Unpacks an archive in two passes over its entries: the first tests names and links, the second
 * creates folders and writes files in archive order. A failure in the second pass returns at once
 * and leaves what was already written.
 */
#include "audio/zip_extract.h"

namespace tavro {

namespace fs = std::filesystem;

std::string unsafe_entry_reason(const std::string& name) {
  if (name.empty()) return "an entry without a name";
  if (name.find('\0') != std::string::npos) return "a name holding a NUL byte";
  if (name.find('\\') != std::string::npos) return "a backslash in the name";
  if (name.find(':') != std::string::npos) return "a drive or stream name";
  if (name.front() == '/') return "an absolute path";
  size_t begin = 0;
  // With "a/.. /b" the parts are "a", ".. " and "b"; the second holds only dots and spaces, so the
  // name is refused. "." and empty parts pass, as in "a//b".
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    // "..", and what Windows reads as it: dots and spaces only (trailing ones are dropped).
    const std::string part = name.substr(begin, end - begin);
    if (part != "." && !part.empty() && part.find_first_not_of(". ") == std::string::npos)
      return "a \"..\" component";
    begin = end + 1;
  }
  return {};
}

std::string extract_zip_into(platform::ZipArchive& archive, const fs::path& folder) {
  const auto& entries = archive.entries();
  if (entries.empty()) return "the archive holds no files";
  // All names first: one bad entry and nothing is written.
  for (const platform::ZipEntry& e : entries) {
    std::string why = e.is_symlink ? "a symbolic link" : unsafe_entry_reason(e.name);
    if (!why.empty()) return "Archive entry refused (" + why + "): " + e.name;
  }
  std::error_code ec;
  for (size_t i = 0; i < entries.size(); ++i) {
    const fs::path target = folder / fs::path(entries[i].name).relative_path();
    if (entries[i].is_directory) {
      fs::create_directories(target, ec);
      if (ec) return "cannot create " + target.string() + ": " + ec.message();
      continue;
    }
    // An archive may hold "a/b.txt" without an entry for "a/", so the parent is made here.
    if (target.has_parent_path()) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return "cannot create " + target.parent_path().string() + ": " + ec.message();
    }
    if (std::string err = archive.extract(i, target); !err.empty())
      return "cannot extract " + entries[i].name + ": " + err;
  }
  return {};
}

}  // namespace tavro
