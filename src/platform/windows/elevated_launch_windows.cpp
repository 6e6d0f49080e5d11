// Windows: ShellExecuteW with the verb "runas" (the consent prompt), no working directory,
// show mode SW_HIDE. The result is the shell's HINSTANCE read as a number.
// Implements: launch_elevated (elevated_launch.h). Links shell32.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <cstdint>

#include "platform/elevated_launch.h"
#include "platform/windows/wide_text.h"

namespace tavro::platform {

ElevatedLaunch launch_elevated(const std::filesystem::path& program,
                               const std::string& parameters) {
  const std::wstring file = program.wstring();
  const std::wstring params = widen(parameters);
  HINSTANCE h = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_HIDE);
  ElevatedLaunch result;
  result.code = static_cast<long>(reinterpret_cast<std::intptr_t>(h));
  return result;
}

}  // namespace tavro::platform
