/*
 * Chooses what the main thread runs and stays in it until it ends. The choice falls through in
 * order: a window unless hidden, then the tray icon, then a headless loop, so a failed step still
 * leaves the UI served. The tray menu is built before its loop exists, so both sides share a small
 * state object that receives the loop just before it runs and carries the exit request back
 * afterwards. The address with the token is handed to the window and the opener, while log lines
 * and notices here name the plain UI address.
 */
#include "shell/front_end.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "core/log.h"
#include "device/image_converter.h"
#include "platform/main_loop.h"

namespace tavro {
namespace fs = std::filesystem;

std::string ui_token_address(const std::string& token) {
  return std::string(UI_ADDRESS) + "/?token=" + token;
}

bool may_open_outside(const std::string& address) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = text::ascii_lower(std::string_view(address).substr(0, colon));
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && address.compare(colon, 3, "://") == 0;
}

platform::WindowSpec window_spec(const Paths& paths, std::shared_ptr<platform::UrlOpener> opener,
                                 const std::string& address) {
  platform::WindowSpec spec;
  spec.title = "Pultaro Pro";
  spec.url = address;
  spec.width = 1280;
  spec.height = 850;
  spec.resizable = true;
  spec.storage_dir = paths.DATA_DIR / "webview";
  // The callback keeps its own share of the opener, so the opener lives as long as the spec or a
  // copy of it does.
  spec.open_external = [opener](const std::string& link) {
    if (!may_open_outside(link)) {
      log_line("[WARNING] Refused to open " + link +
               " outside the window: only http, https and mailto links leave it");
      return;
    }
    if (!opener) return;
    if (std::string err = opener->open_url(link); !err.empty()) {
      log_line("[ERROR] Could not open " + link + ": " + err);
    }
  };
  return spec;
}

std::vector<uint32_t> tray_icon_pixels(const fs::path& base_dir, ImageConverter* converter) {
  const size_t n = static_cast<size_t>(TRAY_ICON_SIZE) * TRAY_ICON_SIZE;
  const fs::path logo = base_dir / "static" / "logo.png";
  std::error_code ec;
  if (fs::is_regular_file(logo, ec)) {
    if (!converter) converter = in_process_image_converter().get();
    auto image = converter->stretch_file(logo, TRAY_ICON_SIZE, TRAY_ICON_SIZE);
    // The loop below reads three bytes for each of the n pixels, so a buffer of any other size is
    // rejected and the plain square is used instead.
    if (image.ok() && image.value.pixels.size() == n * 3) {
      std::vector<uint32_t> argb(n);
      const uint8_t* p = image.value.pixels.data();
      for (size_t i = 0; i < n; ++i, p += 3) {
        // Packs the three bytes under a fully opaque alpha: 0, 200, 200 becomes 0xFF00C8C8, the
        // same value as the fallback fill.
        argb[i] = 0xFF000000u | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      }
      return argb;
    }
  }
  return std::vector<uint32_t>(n, 0xFF00C8C8u);
}

namespace {

// Shared by the tray's menu items, which exist before the loop they end.
struct TrayState {
  // Not owned: run_front_end holds the loop. It stays null until just before the loop runs, so
  // menu actions must test it.
  platform::MainLoop* loop = nullptr;
  // Tells a menu exit apart from the loop's other endings, which return their code to the caller.
  bool exit_requested = false;
};

platform::TraySpec tray_spec(const Paths& paths, ImageConverter* converter,
                             const std::string& address,
                             std::shared_ptr<platform::UrlOpener> opener,
                             std::shared_ptr<TrayState> state) {
  platform::TraySpec spec;
  spec.name = "Tavro";
  spec.tooltip = "Tavro Controller";
  spec.icon_size = TRAY_ICON_SIZE;
  spec.icon_argb = tray_icon_pixels(paths.BASE_DIR, converter);
  spec.items.push_back({"Open Dash (Browser)", [opener, address] {
                          if (!opener) return;
                          // The address carries the token, so it goes through the secret variant,
                          // and the failure line leaves the address out.
                          if (std::string err = opener->open_secret_url(address); !err.empty()) {
                            log_line("[ERROR] Could not open the browser: " + err);
                          }
                        }});
  spec.on_unseen = [](const std::string& why) {
    log_line("[WARNING] The tray icon cannot be seen (" + why + "); the UI is at " +
             std::string(UI_ADDRESS) + ", and the icon appears when a tray host starts");
  };
  spec.items.push_back({"Exit Tavro", [state] {
                          // Set before quit, so that run_front_end finds it once run() has
                          // returned.
                          state->exit_requested = true;
                          if (state->loop) state->loop->quit(0);  // removes the icon
                        }});
  return spec;
}

}  // namespace

int run_front_end(const Paths& paths, bool hidden, const std::string& address,
                  std::shared_ptr<platform::UrlOpener> opener, ImageConverter* converter) {
  std::unique_ptr<platform::MainLoop> loop;
  auto tray = std::make_shared<TrayState>();
  std::string error;
  if (!platform::display_available()) {
    log_line(std::string("[INIT] No display found: serving the UI on ") + UI_ADDRESS +
             " until stopped (SIGTERM or Ctrl+C)");
  } else {
    if (!hidden) {
      loop = platform::open_window(window_spec(paths, opener, address), &error);
      if (!loop) {
        log_line("[ERROR] The window could not open (" + error + "); the UI is at " + UI_ADDRESS +
                 ", the tray icon stays");
        // The browser first: the notice waits for the user.
        if (opener) opener->open_secret_url(address);
        platform::show_notice("Tavro", "Tavro could not open its window: " + error +
                                           ".\n\nTavro is running: its UI is open in your browser "
                                           "at " +
                                           UI_ADDRESS +
                                           ", and the Tavro icon in the tray opens it again.");
      }
    }
    // Reached both when hidden was asked for and when the window failed to open.
    if (!loop) {
      loop = platform::open_tray(tray_spec(paths, converter, address, opener, tray), &error);
      if (!loop) {
        log_line("[ERROR] The tray icon could not be shown (" + error + "); serving the UI on " +
                 UI_ADDRESS + " until stopped");
      }
    }
  }
  // Covers a missing display as well as a failed tray, so the loop pointer can be used without a
  // test from here on.
  if (!loop) loop = platform::make_headless_loop();
  tray->loop = loop.get();
  const int code = loop->run();
  if (tray->exit_requested) {
    // "Exit Tavro" ends the process at once: no clean-up, the system closes every handle.
    std::fflush(nullptr);
    // _Exit runs no destructors or exit handlers and need not flush stdio, which is why the flush
    // comes first. The process ends with 0 here, whatever run() returned.
    std::_Exit(0);
  }
  return code;
}

}  // namespace tavro
