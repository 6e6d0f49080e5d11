// The deck rows of each face image, kept on disk beside the data so that a transfer does not
// have to decode the image again: one file per image in DATA_DIR/face_cache, named after the
// image file with ".rows" added. An entry is keyed by the image's file name, size and
// modification time and by the face size; an entry that does not match the file as it is
// now, or that is cut short or damaged, counts as absent and is written anew.
//
// Thread contract: stateless functions over the file system, callable from any thread. Two
// writers of one entry each replace it whole (written to a temporary file, then renamed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace tavro {

std::filesystem::path face_cache_folder(const Paths& paths);  // DATA_DIR/face_cache

// What an entry is keyed by, besides the name: the image file's size and modification time.
struct FileStamp {
  std::uintmax_t size = 0;
  long long mtime = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `file` now; nullopt when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// The cached rows of the image `file_name` when the entry matches `stamp`, else nullopt.
std::optional<std::vector<std::string>> read_face_cache(const Paths& paths,
                                                        std::string_view file_name,
                                                        const FileStamp& stamp);

// Stores the rows of `file_name` as converted from the file with `stamp` (taken before the
// conversion, so a file changed meanwhile leaves a stale entry, not a wrong one). The entry
// is written to disk and renamed into place. Returns the error's text, or empty.
std::string write_face_cache(const Paths& paths, std::string_view file_name, const FileStamp& stamp,
                             const std::vector<std::string>& rows);

// The default images' rows are made when the program is built and shipped beside them:
// BASE_DIR/static/uploads/<name>.rows, in the entry form above but keyed by the image's bytes
// (their size and 64-bit FNV-1a hash) instead of a modification time, so that a default
// image is never converted while the program runs. A default image changed since, or one
// without a rows file, counts as absent.
std::optional<std::vector<std::string>> read_default_face_rows(const Paths& paths,
                                                               std::string_view file_name);
// The text of a default image's rows file, for the image with these bytes.
std::string default_face_rows_text(std::string_view file_name, std::string_view image_bytes,
                                   const std::vector<std::string>& rows);

// Removes what an interrupted writer or image hand-over left in the cache folder (names
// beginning with "."); entries stay. Failures are ignored.
void remove_face_cache_leftovers(const Paths& paths);

}  // namespace tavro
