/*
 * Keeps the converted rows of face images as text files: a header that identifies the source
 * image, the rows, and an end mark. A reader builds the header it expects from the image's present
 * key and compares it with the start of the file, so a changed image, format or face size simply
 * reads as a miss. Run-time entries are keyed by a file stamp and written through a temporary
 * file; the shipped default rows are keyed by a hash of the image's bytes. Both kinds share the
 * same parser and text builder, which must stay in step.
 */
#include "device/face_cache.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "device/face_image.h"
#include "device/image_store.h"
#include "platform/durable_file.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {

// Part of both headers, so changing it turns every existing entry, shipped ones included, into a
// miss.
constexpr const char* kMagic = "TAVRO-FACE-ROWS 1";
constexpr const char* kEnd = "END";
// A whole entry is about 29 KB; anything much larger is not one of ours.
constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;

std::string header(std::string_view file_name, const FileStamp& stamp) {
  std::string h = kMagic;
  h += "\nname=" + std::string(file_name);
  h += "\nsize=" + std::to_string(stamp.size);
  h += "\nmtime=" + std::to_string(stamp.mtime);
  // The closing newline matters because headers are compared as prefixes: without it, an expected
  // "face=85" would also match an entry made for "face=850".
  h += "\nface=" + std::to_string(FACE_IMAGE_SIZE) + "\n";
  return h;
}

// A shipped default image's header: keyed by the bytes, which survive a copy or an install.
std::string default_header(std::string_view file_name, std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  // Sixteen digits, zero-padded to a fixed width, and the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string h = kMagic;
  h += "\nname=" + std::string(file_name);
  h += "\nsize=" + std::to_string(bytes.size());
  h += "\nfnv1a=" + std::string(hex);
  h += "\nface=" + std::to_string(FACE_IMAGE_SIZE) + "\n";
  return h;
}

fs::path entry_path(const Paths& paths, std::string_view file_name) {
  return face_cache_folder(paths) / fs::path(std::string(file_name) + ".rows");
}

// A whole file of at most kMaxEntryBytes, else nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  // A file that became shorter since its size was taken fails the read and counts as absent.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return std::nullopt;
  return text;
}

// The rows of an entry's text when it begins with `expected` and is whole.
std::optional<std::vector<std::string>> parse_entry(const std::string& text,
                                                    const std::string& expected) {
  if (text.compare(0, expected.size(), expected) != 0) return std::nullopt;
  std::istringstream body(text.substr(expected.size()));
  std::vector<std::string> rows;
  std::string line;
  // The count is tested before getline, so that after the last row the end mark is still unread in
  // the stream.
  while (rows.size() < FACE_IMAGE_SIZE && std::getline(body, line)) {
    if (!is_face_row(line)) return std::nullopt;
    rows.push_back(std::move(line));
  }
  if (rows.size() != FACE_IMAGE_SIZE) return std::nullopt;
  // The end mark, and nothing after it: a torn or appended file is not trusted.
  std::string rest((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  if (rest != std::string(kEnd) + "\n") return std::nullopt;
  return rows;
}

std::string entry_text(std::string header_text, const std::vector<std::string>& rows) {
  std::string text = std::move(header_text);
  // With a face size of 85 a row takes 85 * 4 + 1 = 341 bytes, so the rows take 28,985; the extra
  // 8 leave room for the end mark.
  text.reserve(text.size() + rows.size() * (FACE_IMAGE_SIZE * 4 + 1) + 8);
  for (const std::string& row : rows) text += row + "\n";
  text += std::string(kEnd) + "\n";
  return text;
}

}  // namespace

fs::path face_cache_folder(const Paths& paths) { return paths.DATA_DIR / "face_cache"; }

std::optional<FileStamp> file_stamp(const fs::path& file) {
  std::error_code ec;
  FileStamp s;
  s.size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The raw tick count of the file clock, whose epoch and unit depend on the platform. It is only
  // ever compared for equality here, never read as a date.
  s.mtime = static_cast<long long>(t.time_since_epoch().count());
  return s;
}

std::optional<std::vector<std::string>> read_face_cache(const Paths& paths,
                                                        std::string_view file_name,
                                                        const FileStamp& stamp) {
  if (!is_plain_file_name(file_name)) return std::nullopt;
  const auto text = read_small_file(entry_path(paths, file_name));
  if (!text) return std::nullopt;
  return parse_entry(*text, header(file_name, stamp));
}

std::optional<std::vector<std::string>> read_default_face_rows(const Paths& paths,
                                                               std::string_view file_name) {
  // The name is checked before it becomes part of a path, and any name without the "def_" prefix
  // is a miss without touching the disk.
  if (!is_plain_file_name(file_name) || file_name.rfind("def_", 0) != 0) return std::nullopt;
  const fs::path folder = default_image_folder(paths);
  const auto text = read_small_file(folder / fs::path(std::string(file_name) + ".rows"));
  if (!text) return std::nullopt;
  // A default image is a small icon; a larger file is not one the rows were made for.
  const auto image = read_small_file(folder / fs::path(std::string(file_name)));
  if (!image) return std::nullopt;
  return parse_entry(*text, default_header(file_name, *image));
}

std::string default_face_rows_text(std::string_view file_name, std::string_view image_bytes,
                                   const std::vector<std::string>& rows) {
  return entry_text(default_header(file_name, image_bytes), rows);
}

std::string write_face_cache(const Paths& paths, std::string_view file_name, const FileStamp& stamp,
                             const std::vector<std::string>& rows) {
  if (!is_plain_file_name(file_name)) return "not a plain file name";
  if (rows.size() != FACE_IMAGE_SIZE) return "not a whole face";
  // Applies the same row test as parse_entry, so an entry that gets written can also be read back.
  for (const std::string& row : rows)
    if (!is_face_row(row)) return "not a face row";
  std::error_code ec;
  fs::create_directories(face_cache_folder(paths), ec);
  if (ec) return ec.message();

  const std::string text = entry_text(header(file_name, stamp), rows);

  const fs::path path = entry_path(paths, file_name);
  // A name of its own per writer, so that two writers never share the temporary file.
  std::string tmp_name = ".";
  tmp_name += new_upload_name();
  tmp_name += ".tmp";
  const fs::path tmp = path.parent_path() / tmp_name;
  // The text is written and synced before it takes the entry's name; the other order could leave a
  // torn entry after a crash. On failure the temporary file is removed and the first error is
  // returned, not that of the removal.
  if (std::string err = platform::write_file_synced(tmp, text); !err.empty()) {
    fs::remove(tmp, ec);
    return err;
  }
  if (std::string err = platform::replace_file(tmp, path); !err.empty()) {
    fs::remove(tmp, ec);
    return err;
  }
  return {};
}

// A leftover cannot be told from the temporary file of a writer still at work, so this belongs
// before any writer starts. A missing folder sets `ec` and the loop does not run.
void remove_face_cache_leftovers(const Paths& paths) {
  std::error_code ec;
  // Names are collected first and removed afterwards, because whether a directory iterator notices
  // changes made during the walk is unspecified.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(face_cache_folder(paths), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().rfind('.', 0) == 0) leftovers.push_back(it->path());
  }
  for (const fs::path& p : leftovers) fs::remove(p, ec);
}

}  // namespace tavro
