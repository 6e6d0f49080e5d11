// Linux: the front ends of platform/front_end.h, loaded on first use from their modules
// (libtavro_window.so: GTK 3 and WebKitGTK 4.1; libtavro_tray.so: GIO's D-Bus), so that a
// start without a display maps none of those libraries. A module stays loaded until the
// process ends (GTK cannot be unloaded).
// Needs: DISPLAY or WAYLAND_DISPLAY for either front end; the modules beside the
// executable or in ../lib/tavro.
#include <cstdlib>
#include <vector>

#include "platform/front_end.h"
#include "platform/front_end_module.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The symbol `entry` of the first module file found, or nullptr with `error` filled.
void* module_entry(const std::string& file, const char* entry, std::string* error) {
  const fs::path dir = executable_path().parent_path();
  std::string why;
  for (const fs::path& candidate : {dir / file, dir.parent_path() / "lib" / "tavro" / file}) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    auto library = open_shared_library(candidate.string(), &why);
    if (!library) break;
    void* symbol = library->symbol(entry);
    if (!symbol) {
      why = candidate.string() + " has no " + entry;
      break;
    }
    library.release();  // kept for the life of the process
    return symbol;
  }
  if (error) *error = why.empty() ? file + " not found beside " + dir.string() : why;
  return nullptr;
}

}  // namespace

bool display_available() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

std::unique_ptr<MainLoop> open_window(const WindowSpec& spec, std::string* error) {
  auto open =
      reinterpret_cast<OpenWindowFn>(module_entry("libtavro_window.so", kOpenWindowEntry, error));
  return open ? std::unique_ptr<MainLoop>(open(spec, error)) : nullptr;
}

std::unique_ptr<MainLoop> open_tray(const TraySpec& spec, std::string* error) {
  auto open = reinterpret_cast<OpenTrayFn>(module_entry("libtavro_tray.so", kOpenTrayEntry, error));
  return open ? std::unique_ptr<MainLoop>(open(spec, error)) : nullptr;
}

void show_notice(const std::string&, const std::string&) {}

}  // namespace tavro::platform
