// Linux: executable path from /proc/self/exe, XDG directories, Linux names of leftovers.
// Needs nothing beyond libc.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace tavro::platform {
namespace fs = std::filesystem;

// Works out paths and file names from /proc, the environment and fixed strings, without creating
// anything. An environment variable that is set but empty counts as unset. When the link to the
// running program cannot be read, the result is an empty path.
fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// XDG_CONFIG_HOME is used as it stands, while HOME gets .config appended; with neither there is no
// root.
std::optional<fs::path> user_data_root() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

fs::path runtime_registry_dir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return fs::path(run) / "tavro";
  // The temporary directory may be shared between users, so the effective uid keeps their
  // directories apart: uid 1000 gives tavro-run-1000.
  return fs::temp_directory_path() / ("tavro-run-" + std::to_string(::geteuid()));
}

std::vector<std::string> leftover_file_names(const std::string& executable_name) {
  return {executable_name + ".bak",
          "update_tavro.sh",
          "updater_fatal.log",
          "app_debug.log",
          "test_serial.log",
          "build_test.log",
          "test_output.txt",
          "tavro_new",
          "test_env.sh",
          "env.txt",
          "update_sh_log.txt",
          "action_log.txt"};
}

std::string default_executable_name() { return "tavro"; }

}  // namespace tavro::platform
