// Reading a ZIP archive: its entries as the archive names them, and one entry's contents
// written to a file. Where an entry may be written is the caller's decision; this only
// reads. And writing a new archive from contents held in memory.
//
// Thread contract: one ZipArchive belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavro::platform {

struct ZipEntry {
  std::string name;  // the path as stored, unchanged (may be absolute, hold "..", "\")
  bool is_directory = false;
  bool is_symlink = false;  // a Unix symbolic link entry: its contents are the link target
  std::uint64_t size = 0;   // the uncompressed size the archive's directory declares
};

class ZipArchive {
 public:
  virtual ~ZipArchive() = default;
  virtual const std::vector<ZipEntry>& entries() const = 0;
  // Writes entry `index`'s uncompressed contents to `target` (created or replaced). Empty on
  // success, else why not; a failed write may leave a partial file. Contents that run past
  // the declared size fail as soon as they do, so a lying entry is never inflated further.
  virtual std::string extract(size_t index, const std::filesystem::path& target) = 0;
};

// Opens `file` and reads its entry list. nullptr with `error` when it is no readable ZIP
// archive. Linux: libzip. Windows: the central directory read here, deflate through zlib
// (stored and deflated entries; no ZIP64, no encryption).
std::unique_ptr<ZipArchive> open_zip_archive(const std::filesystem::path& file, std::string* error);

struct ZipContent {
  std::string name;  // the entry's path in the archive ("images/a.png")
  std::string data;
};

// Writes a new archive `file` (replacing any) holding `contents`, deflated. Empty on success,
// else why not. Linux: libzip. Windows: written here, deflate through zlib (no ZIP64).
std::string write_zip_archive(const std::filesystem::path& file,
                              const std::vector<ZipContent>& contents);

}  // namespace tavro::platform
