// The desktop front ends: a window that embeds a web view, and a tray icon with a menu.
// Each is a MainLoop that owns the main thread. On Linux neither is in the executable: the
// window is a program of its own (tavro-window) and the tray a module loaded when first
// used (libtavro_tray.so), beside the executable or in ../lib/tavro, so a headless start
// loads no GUI library at all.
//
// Thread contract: open_window and open_tray are called on the main thread, which then
// runs the loop. Callbacks (menu items, external links) run on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/main_loop.h"

namespace tavro::platform {

// False when there is no desktop to show a window or an icon on (Linux: neither DISPLAY
// nor WAYLAND_DISPLAY is set). Windows always has one.
bool display_available();

struct WindowSpec {
  std::string title;
  std::string url;  // shown at start; the window's own origin
  int width = 0;
  int height = 0;
  bool resizable = true;
  // Persistent web storage (cookies, local storage, caches) lives here.
  std::filesystem::path storage_dir;
  // Called for a navigation or a new window whose address leaves the origin of `url`; the
  // web view does not follow it.
  std::function<void(const std::string& address)> open_external;
};

struct TrayItem {
  std::string label;
  std::function<void()> on_select;
};

struct TraySpec {
  std::string name;     // the icon's id
  std::string tooltip;  // also its title
  // Icon pixels, row-major ARGB (0xAARRGGBB), icon_size x icon_size.
  int icon_size = 0;
  std::vector<uint32_t> icon_argb;
  std::vector<TrayItem> items;  // the menu, in order
  // Called with a line for the log when no panel can show the icon (Linux: no tray host on
  // the session bus, or one that refused it); the icon appears once one is there.
  std::function<void(const std::string& why)> on_unseen;
};

// nullptr with `error` filled when the window cannot be shown (no module, no web view).
std::unique_ptr<MainLoop> open_window(const WindowSpec& spec, std::string* error);

// nullptr with `error` filled when the icon cannot be shown (no module, no session bus).
// quit removes the icon before run returns.
std::unique_ptr<MainLoop> open_tray(const TraySpec& spec, std::string* error);

// Tells the user something that needs no answer: a message box on Windows, a log line
// elsewhere.
void show_notice(const std::string& title, const std::string& text);

}  // namespace tavro::platform
