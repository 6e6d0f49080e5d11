// Windows: GetModuleFileNameW, %APPDATA% and %LOCALAPPDATA%, the Windows names of leftovers.
#include <windows.h>

#include <cstdlib>

#include "platform/paths.h"

namespace tavro::platform {
namespace fs = std::filesystem;

namespace {
// The value of variable `name` as a path, or nothing when it is unset or empty (a length of 0).
// When the buffer is too small the call returns the size it needs instead of a length, so a count
// at or above the buffer's size is refused as well.
std::optional<fs::path> env_path(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0 || n >= std::size(buf)) return std::nullopt;
  return fs::path(std::wstring(buf, n));
}
}  // namespace

fs::path executable_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut and the buffer's full size returned, so `n >= buf.size()`
  // means truncated; the caller then gets an empty path, not a wrong one.
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  return fs::path(buf);
}

std::optional<fs::path> user_data_root() { return env_path(L"APPDATA"); }

fs::path runtime_registry_dir() {
  // Without a usable %LOCALAPPDATA% the same subfolders go under the temporary folder.
  if (auto local = env_path(L"LOCALAPPDATA")) return *local / "Tavro" / "run";
  return fs::temp_directory_path() / "Tavro" / "run";
}

std::vector<std::string> leftover_file_names(const std::string& executable_name) {
  // Bare file names without a folder; "Tavro.exe" gives "Tavro.exe.bak" as the first.
  return {executable_name + ".bak",
          "update_tavro.bat",
          "updater_fatal.log",
          "app_debug.log",
          "test_serial.log",
          "build_test.log",
          "test_output.txt",
          "Tavro_new.exe",
          "test_env.bat",
          "env.txt",
          "update_ps_log.txt",
          "action_log.txt"};
}

std::string default_executable_name() { return "Tavro.exe"; }

}  // namespace tavro::platform
