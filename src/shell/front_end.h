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
#include <vector>

#include "core/paths.h"
#include "platform/front_end.h"
#include "platform/url_opener.h"

namespace tavro {

class ImageConverter;

constexpr const char* UI_ADDRESS = "http://127.0.0.1:5000";

// The window of the UI, its web storage kept in DATA_DIR/webview.
platform::WindowSpec window_spec(const Paths& paths, std::shared_ptr<platform::UrlOpener> opener);

// 64 x 64 ARGB pixels: static/logo.png in BASE_DIR fitted to the square, or, when it is
// missing or unreadable, the square filled with RGB (0, 200, 200). Decoded by `converter`
// (nullptr: in this process).
constexpr int TRAY_ICON_SIZE = 64;
std::vector<uint32_t> tray_icon_pixels(const std::filesystem::path& base_dir,
                                       ImageConverter* converter = nullptr);

// Runs the chosen front end; returns the process exit code. The tray icon is decoded by
// `converter` (nullptr: in this process).
int run_front_end(const Paths& paths, bool hidden, std::shared_ptr<platform::UrlOpener> opener,
                  ImageConverter* converter = nullptr);

}  // namespace tavro
