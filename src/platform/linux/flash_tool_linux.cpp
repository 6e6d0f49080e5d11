// Linux: arduino-cli searched in PATH, then beside Tavro's folders, in the user's bin
// folders and in the Arduino IDE 2 install; its environment is Tavro's own.
// Implements platform/flash_tool.h. Needs only libc.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/flash_tool.h"

namespace tavro::platform {
namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The first `name` in the folders of PATH.
std::optional<fs::path> in_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream folders(path);
  for (std::string dir; std::getline(folders, dir, ':');) {
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

const char* kBundled = "resources/app/lib/backend/resources/arduino-cli";

// The IDE 2 installs a user may have: an arduino-ide on PATH (its real folder, past any
// link), and the usual folders it is unpacked to.
std::vector<fs::path> ide_folders(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (auto ide = in_search_path("arduino-ide")) {
    const fs::path real = fs::canonical(*ide, ec);
    if (!ec) out.push_back(real.parent_path());
  }
  if (!home.empty()) {
    out.push_back(home / ".local/share/arduino-ide");
    for (const auto& e : fs::directory_iterator(home, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("arduino-ide", 0) == 0 && e.is_directory(ec)) out.push_back(e.path());
    }
  }
  out.push_back("/opt/arduino-ide");
  return out;
}

}  // namespace

std::optional<fs::path> find_flash_tool(const FlashToolDirs& dirs) {
  if (auto found = in_search_path("arduino-cli")) return found;
  const fs::path home = user_home_directory();
  std::vector<fs::path> candidates = {dirs.data_dir / "arduino-cli", dirs.base_dir / "arduino-cli",
                                      dirs.working_dir / "arduino-cli"};
  if (!home.empty()) {
    candidates.push_back(home / ".local/bin/arduino-cli");
    candidates.push_back(home / "bin/arduino-cli");
  }
  for (const fs::path& ide : ide_folders(home)) candidates.push_back(ide / kBundled);
  for (const fs::path& c : candidates)
    if (is_executable_file(c)) return c;
  return std::nullopt;
}

FlashToolEnvironment flash_tool_environment(const Environment& own, const std::string&) {
  return {own, "/"};
}

std::string user_home_directory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace tavro::platform
