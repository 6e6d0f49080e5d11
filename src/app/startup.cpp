#include "app/startup.h"

#include <boost/asio.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "actions/dispatcher.h"
#include "actions/keys.h"
#include "app/subsystems.h"
#include "core/log.h"
#include "device/device_routes.h"
#include "device/face_cache.h"
#include "device/faces.h"
#include "device/image_converter.h"
#include "device/image_routes.h"
#include "device/image_transfer.h"
#include "pages/page_routes.h"
#include "platform/key_injector.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/thread_name.h"
#include "server/control_server.h"
#include "server/server_routes.h"
#include "shell/front_end.h"

namespace tavro {
namespace fs = std::filesystem;

Switches parse_switches(const std::vector<std::string>& args) {
  Switches s;
  for (const std::string& a : args) {
    if (a == "--query-audio") s.query_audio = true;
    if (a == "--hidden") s.hidden = true;
    if (a == "--update-wait") s.update_wait = true;
    if (a == "--virtual-deck") s.virtual_deck = true;
  }
  return s;
}

void remove_leftover_files(const Paths& paths) {
  try {
    bool removed_any = false;
    for (const std::string& name : platform::leftover_file_names(paths.executable_name)) {
      const fs::path file = paths.STARTUP_DIR / name;
      std::error_code ec;
      if (fs::is_regular_file(file, ec) && fs::remove(file, ec) && !ec) removed_any = true;
    }
    if (removed_any)
      log_line("[INIT] Cleaned up previous version backups and obsolete Action Log.");
    std::error_code ec;
    const fs::path action_log = paths.DATA_DIR / "action_log.txt";
    if (fs::exists(action_log, ec)) fs::remove(action_log, ec);
  } catch (const std::exception& e) {
    log_line(std::string("[INIT] Warning: Could not remove old backups on startup: ") + e.what());
  }
}

bool is_server_running(const std::string& host, unsigned short port) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    bool done = false;
    socket.async_connect({asio::ip::make_address(host), port},
                         [&](const boost::system::error_code& e) {
                           ec = e;
                           done = true;
                         });
    io.run_for(std::chrono::seconds(2));
    if (!done) return false;
    if (ec) return false;
    socket.close(ec);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void admin_warning_toast(Runtime& rt, std::stop_token stop) {
  if (!rt.services.sleep_for(stop, ADMIN_WARNING_DELAY)) return;
  if (rt.services.is_admin()) return;
  rt.events.emit("notification",
                 Json{{"title", "Missing Admin Rights"},
                      {"message",
                       "Please run the application as administrator for Smart Profiles and macros "
                       "to function correctly."},
                      {"type", "warning"}});
}

App::App(Paths paths, AppOptions options, platform::Services& services)
    : options_(std::move(options)) {
  // Load-time set-up, in its order. Steps whose subsystem does not exist in this build are
  // not listed.
  // 2. No pause after an injected key event.
  platform::set_key_event_pause(std::chrono::microseconds(0));
  // 3. The shared queues, signals and locks live in the Runtime.
  // 4. Directories.
  if (std::string err = create_data_folders(paths); !err.empty()) {
    log_line("[ERROR] Could not create data folders: " + err);
  }
  rt_ = std::make_unique<Runtime>(std::move(paths), services);
  // 5. The control server and the UI event channel; nothing listens yet.
  server_ =
      std::make_unique<ControlServer>(routes_, ServerOptions{options_.host, options_.port, {}});
  rt_->events.attach(server_->channel());
  rt_->keys = make_key_services(rt_->paths, services);
  // 6. State with its start values, then the configuration.
  rt_->state.replace_pages(rt_->config.load_config(rt_->state));
  // Page changes redraw the deck through the faces.
  connect_deck_redraw(*rt_);
  // 9. The serial writer. The device link reaches the faces (redraw on connect) and the
  // action dispatcher (touches) through its callbacks.
  DeviceLink::Callbacks link_callbacks;
  link_callbacks.on_connected = [rt = rt_.get()] { force_redraw_deck(*rt); };
  link_callbacks.on_touch = [rt = rt_.get()](RecordPtr record, std::string slot_key) {
    execute_action(*rt, record, std::move(slot_key));
  };
  device_link_ = std::make_unique<DeviceLink>(*rt_, std::move(link_callbacks), options_.link);
  device_link_->start_serial_worker();
  virtual_deck_ = std::make_unique<VirtualDeck>();
  // Face images are decoded by the helper process, never in this one.
  if (options_.image_converter) {
    rt_->image_converter = options_.image_converter;
  } else {
    HelperOptions image_helper;
    image_helper.program = platform::executable_path();
    image_helper.work_dir = face_cache_folder(rt_->paths);
    rt_->image_converter = helper_image_converter(std::move(image_helper));
  }
  remove_face_cache_leftovers(rt_->paths);
  // 10. The image transfer worker.
  image_upload_worker_ = std::make_unique<ImageUploadWorker>(*rt_);
  // The desktop facilities the actions use (browser, programs, power, task manager).
  rt_->desktop = services.desktop();
  // 13. Routes and incoming UI events, one register call per subsystem.
  register_server_routes(routes_, *rt_);
  register_page_routes(routes_, *rt_);
  register_image_routes(routes_, *rt_);
  register_action_events(routes_, *rt_);
  register_device_routes(routes_, *rt_, *virtual_deck_);
  register_key_actions(*rt_);
  subsystems_ = options_.subsystems ? options_.subsystems() : make_subsystems();
  for (auto& subsystem : subsystems_) subsystem->install(*rt_, routes_);
}

App::~App() {
  // Ordered stop: delays and background sequences end early, the server stops taking work
  // and joins its request and event threads while everything they use is still there.
  rt_->stopping.set();
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  // Subsystem threads may still emit through the server's channel: stop them first.
  while (started_ > 0) subsystems_[--started_]->stop();
  server_.reset();
}

void App::start_virtual_deck() {
  VirtualDeck::StartOptions options;
  options.simulator = VirtualDeck::default_simulator_path();
  options.flash_dir = rt_->paths.DATA_DIR / "virtual_deck";
  options.registry_dir = rt_->services.deck_registry_dir();
  if (std::string err = virtual_deck_->start(options); !err.empty()) {
    log_line("[ERROR] Virtual deck could not start: " + err);
    return;
  }
  log_line("[INIT] Virtual deck running on " + virtual_deck_->port());
}

void App::start_serving(bool virtual_deck) {
  // 5. The device link loop first (with the virtual deck it is to find, when asked for).
  if (virtual_deck) start_virtual_deck();
  device_link_->start_hardware_loop();
  for (; started_ < subsystems_.size(); ++started_) subsystems_[started_]->start();
  server_thread_ = std::jthread([this] {
    platform::set_thread_name("server");
    // The virtual microphone mixer's boot start goes here, before serving.
    run_server(*server_);
  });
}

unsigned short App::port() const { return server_ ? server_->port() : 0; }

int App::run(const Switches& switches) {
  remove_leftover_files(rt_->paths);
  const bool other_instance = options_.port != 0 && is_server_running(options_.host, options_.port);

  const bool admin = rt_->services.is_admin();
  log_line(std::string("[INIT] System Status: ") +
           (admin ? "RUNNING AS ADMIN" : "MISSING ADMIN RIGHTS"));
  if (!admin) {
    log_line("[WARNING] Keyboard simulation might be blocked by Windows UIPI for game windows!");
    admin_warning_ = std::jthread([this](std::stop_token stop) {
      platform::set_thread_name("admin-warning");
      admin_warning_toast(*rt_, stop);
    });
  }

  if (!other_instance) {
    start_serving(switches.virtual_deck);
    rt_->services.sleep_for(std::stop_token(), std::chrono::seconds(1));
  }

  if (switches.update_wait) {
    log_line(
        "[INIT] Update mode detected: Waiting 3 seconds for old process to die & release port "
        "5000...");
    rt_->services.sleep_for(std::stop_token(), std::chrono::seconds(3));
    log_line("[INIT] Resuming boot sequence.");
  }

  if (switches.hidden) {
    log_line("[INIT] Starting Tavro hidden (tray only)");
  } else {
    log_line("[INIT] Starting Tavro with UI");
  }
  // The front end owns the main thread until the user ends the program.
  return run_front_end(rt_->paths, switches.hidden, rt_->desktop.url_opener,
                       &image_converter(*rt_));
}

}  // namespace tavro
