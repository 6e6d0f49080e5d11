// Windows: the log-in entry of platform/autostart.h, a one-line VBScript in the user's
// Startup folder (%APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup) that the
// Windows Script Host runs at log-on: it starts the executable with --hidden, without a
// window, and does not wait. The older pultaro_startup.bat is removed.
// Needs: the Windows Script Host at log-on.
#include <stdexcept>

#include "platform/autostart.h"
#include "platform/paths.h"

namespace tavro::platform {

AutostartEntry autostart_entry(const std::filesystem::path& executable) {
  const auto appdata = user_data_root();
  if (!appdata) throw std::runtime_error("APPDATA is not set");
  const std::filesystem::path folder =
      *appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  const std::u8string exe = executable.u8string();
  AutostartEntry entry;
  entry.file = folder / "pultaro_startup.vbs";
  entry.content = R"(CreateObject("Wscript.Shell").Run """" & ")" +
                  std::string(exe.begin(), exe.end()) + R"(" & """ --hidden", 0, False)";
  entry.obsolete = {folder / "pultaro_startup.bat"};
  entry.message = "Hidden startup script (.vbs) successfully created.";
  return entry;
}

}  // namespace tavro::platform
