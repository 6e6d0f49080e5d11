// The front end that owns the main thread once start-up is done: the window (default), the
// tray icon (--hidden), or, on a machine without a display, none: the program then serves
// its UI until it is asked to stop.
//
// Thread contract: run_front_end is called on the main thread and returns when the front
// end ends (the window closed, a termination request). The tray's "Exit Tavro" ends the
// process from inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"
#include "platform/front_end.h"
#include "platform/url_opener.h"

namespace tavro {

class ImageConverter;

constexpr const char* UI_ADDRESS = "http://127.0.0.1:5000";

// The address that opens the UI for this run: UI_ADDRESS + "/?token=<token>", which sets the
// session cookie. It never goes into the log.
std::string ui_token_address(const std::string& token);

// True for the links that may leave the window for the system's opener: http:, https: and
// mailto:. Everything else (file:, custom schemes, UNC paths) is refused.
bool may_open_outside(const std::string& address);

// The window of the UI, opened at `address` (the token address), its web storage kept in
// DATA_DIR/webview. Links that leave it go to `opener` when may_open_outside allows them.
platform::WindowSpec window_spec(const Paths& paths, std::shared_ptr<platform::UrlOpener> opener,
                                 const std::string& address = UI_ADDRESS);

// 64 x 64 ARGB pixels: static/logo.png in BASE_DIR fitted to the square, or, when it is
// missing or unreadable, the square filled with RGB (0, 200, 200). Decoded by `converter`
// (nullptr: in this process).
constexpr int TRAY_ICON_SIZE = 64;
std::vector<uint32_t> tray_icon_pixels(const std::filesystem::path& base_dir,
                                       ImageConverter* converter = nullptr);

// Runs the chosen front end, which opens the UI at `address` (the token address); returns
// the process exit code. The tray icon is decoded by `converter` (nullptr: in this process).
int run_front_end(const Paths& paths, bool hidden, const std::string& address,
                  std::shared_ptr<platform::UrlOpener> opener, ImageConverter* converter = nullptr);

}  // namespace tavro
