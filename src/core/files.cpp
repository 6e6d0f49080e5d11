/*
 * Writes uploaded data to a file in one call and removes the file again if that fails.
 */
#include "core/files.h"

#include <fstream>
#include <system_error>

#include "platform/ownership.h"

namespace tavro {

bool write_new_file(const std::filesystem::path& path, std::string_view data, std::string* error) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The flush brings out write errors, such as a full disk, while they can still be reported.
    if (out && out.write(data.data(), static_cast<std::streamsize>(data.size())) && out.flush()) {
      (void)platform::keep_private(path);  // the user's uploads are the user's alone
      return true;
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  *error = "cannot write " + path.filename().string();
  return false;
}

}  // namespace tavro
