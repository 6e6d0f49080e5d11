// Windows: the log-in entry of platform/autostart.h, a one-line VBScript in the user's
// Startup folder (%APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup) that the
// Windows Script Host runs at log-on: it starts the executable with --hidden, without a
// window, and does not wait; written in UTF-16 LE with a byte-order mark. The older
// pultaro_startup.bat is removed.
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
  // The Windows Script Host reads a script as ANSI unless it is UTF-16 with a byte-order
  // mark (it knows no UTF-8), so the path of a user named "Jiří" is written in UTF-16 LE.
  const std::wstring text = LR"(CreateObject("Wscript.Shell").Run """" & ")" +
                            executable.wstring() + LR"(" & """ --hidden", 0, False)";
  AutostartEntry entry;
  entry.file = folder / "pultaro_startup.vbs";
  entry.content = "\xFF\xFE";
  for (wchar_t c : text) {
    entry.content += static_cast<char>(c & 0xFF);
    entry.content += static_cast<char>((c >> 8) & 0xFF);
  }
  entry.obsolete = {folder / "pultaro_startup.bat"};
  entry.message = "Hidden startup script (.vbs) successfully created.";
  return entry;
}

}  // namespace tavro::platform
