/*
 * Turns the names and ids of face images into files, and lists the uploads for the user interface.
 * Every lookup starts from a bare file name: its "def_" prefix, or the lack of one, picks the
 * folder, so no path has to be stored or passed along. Names are tested before they are joined to
 * a folder, and a served file is tested again after its links are resolved. Nothing is cached, so
 * each call sees the folders as they are at that moment.
 */
#include "device/image_store.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text.h"
#include "core/uuid.h"

namespace tavro {
namespace fs = std::filesystem;

namespace {
std::string lower_extension(std::string_view name) {
  // The dot stays in the result: "A.PNG" gives ".png", and a name without a dot gives an empty
  // string, which matches none of the known extensions.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return text::ascii_lower(name.substr(dot));
}

bool starts_with_def(std::string_view name) { return name.substr(0, 4) == "def_"; }

// Names in `folder` that begin with `prefix`, sorted; regular files only.
std::vector<std::string> names_with_prefix(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing or cannot be read sets the error code instead of throwing; the loop
  // is then skipped and the caller gets an empty list, the same as for no match.
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

fs::path default_image_folder(const Paths& paths) { return paths.BASE_DIR / "static" / "uploads"; }

fs::path image_folder_for(const Paths& paths, std::string_view file_name) {
  return starts_with_def(file_name) ? default_image_folder(paths) : paths.UPLOAD_FOLDER;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; without it the view would end before the NUL.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<fs::path> resolve_store_file(const Paths& paths, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) return std::nullopt;
  // Served only when it resolves to a file directly inside its folder: a symbolic link in
  // the folder that leads elsewhere is refused.
  std::error_code ec;
  // The folder is resolved too, since its own path may contain links and the comparison below
  // needs both sides in resolved form.
  const fs::path folder = fs::canonical(image_folder_for(paths, file_name), ec);
  if (ec) return std::nullopt;
  const fs::path p = fs::canonical(folder / fs::path(std::string(file_name)), ec);
  if (ec || p.parent_path() != folder) return std::nullopt;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::string find_image_file(const Paths& paths, std::string_view image_id) {
  // An empty id is a prefix of every name, so without this test an arbitrary image would answer
  // for it.
  if (image_id.empty() || !is_plain_file_name(image_id)) return {};
  const std::string exact = std::string(image_id) + ".png";
  std::error_code ec;
  if (fs::is_regular_file(paths.UPLOAD_FOLDER / exact, ec)) return exact;
  for (const fs::path& folder : {paths.UPLOAD_FOLDER, default_image_folder(paths)}) {
    auto names = names_with_prefix(folder, image_id);
    // A "def_" name found in the upload folder would be looked up in the default folder.
    if (folder == paths.UPLOAD_FOLDER) {
      std::erase_if(names, [](const std::string& n) { return starts_with_def(n); });
    }
    if (!names.empty()) return names.front();
  }
  return {};
}

std::string new_upload_name() { return new_uuid_hex().substr(0, 16) + ".png"; }

bool list_uploaded_images(const Paths& paths, std::vector<std::string>* names, std::string* error) {
  static constexpr std::array<std::string_view, 5> kExt = {".png", ".jpg", ".jpeg", ".webp",
                                                           ".gif"};
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code ec;
  fs::directory_iterator it(paths.UPLOAD_FOLDER, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string ext = lower_extension(name);
    if (std::find(kExt.begin(), kExt.end(), ext) == kExt.end()) continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const auto mtime = it->last_write_time(fe);
    // A file that vanishes during the listing is left out rather than failing the whole call.
    if (fe) continue;
    found.emplace_back(mtime, std::move(name));
  }
  // Reached for a folder that would not open and for a walk that broke off midway; `names` is
  // still untouched then.
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  // Equal times fall back to the name, so that the order is the same on each call.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  names->clear();
  for (auto& f : found) names->push_back(std::move(f.second));
  return true;
}

std::string image_content_type(std::string_view file_name) {
  const std::string ext = lower_extension(file_name);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

}  // namespace tavro
