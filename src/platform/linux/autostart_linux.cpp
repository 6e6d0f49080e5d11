// Linux: the log-in entry of platform/autostart.h, an XDG autostart desktop entry
// ($XDG_CONFIG_HOME/autostart/tavro.desktop, else ~/.config/autostart). Its Exec key holds
// the executable's path as one quoted argument, escaped by the Desktop Entry rules, so
// that paths with blanks, quotes, backslashes, dollars or percent signs come back intact.
// Needs: a desktop that follows the XDG autostart convention.
#include <stdexcept>

#include "platform/autostart.h"
#include "platform/paths.h"

namespace tavro::platform {
namespace {

// One Exec argument: in double quotes, with ", `, $ and \ backslash-escaped; then the
// value-level escapes (\\ for a backslash, \n and friends for control characters) and %%
// for a literal percent sign.
std::string exec_argument(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace

AutostartEntry autostart_entry(const std::filesystem::path& executable) {
  const auto root = user_data_root();
  if (!root) throw std::runtime_error("neither XDG_CONFIG_HOME nor HOME is set");
  AutostartEntry entry;
  entry.file = *root / "autostart" / "tavro.desktop";
  entry.content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavro\n"
      "Comment=Tavro Controller in the tray\n"
      "Exec=" +
      exec_argument(executable.string()) +
      " --hidden\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  entry.message = "Hidden startup entry (tavro.desktop) successfully created.";
  return entry;
}

}  // namespace tavro::platform
