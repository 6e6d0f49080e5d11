#include "app/startup.h"

#include <boost/asio.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "actions/keys.h"
#include "app/instance_probe.h"
#include "app/subsystems.h"
#include "core/log.h"
#include "device/face_cache.h"
#include "device/image_converter.h"
#include "platform/api_token.h"
#include "platform/front_end.h"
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
    if (a == "--open") s.open = true;
  }
  return s;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine c;
  c.switches = parse_switches(args);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "--version") {
      c.version = true;
    } else if (a != "--query-audio" && a != "--hidden" && a != "--update-wait" &&
               a != "--virtual-deck" && a != "--open" && c.error.empty()) {
      c.error = (a.rfind('-', 0) == 0 ? "unknown option: " : "unexpected argument: ") + a;
    }
  }
  return c;
}

std::string usage_text() {
  return "Usage: tavro [--hidden] [--virtual-deck] [--open]\n"
         "\n"
         "Starts Tavro, the controller of the touch macro deck, and opens its window.\n"
         "When Tavro already runs, opens the running Tavro's window instead.\n"
         "\n"
         "  --hidden        start in the tray, without opening the window\n"
         "  --virtual-deck  run the virtual deck and use it as the deck\n"
         "  --open          open the running Tavro's UI in the browser, then end\n"
         "  --update-wait   wait for the previous Tavro to end first (used by updates)\n"
         "  --version       print the version and end\n"
         "  -h, --help      print this text and end\n";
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
  // 4. Directories.
  if (std::string err = create_data_folders(paths); !err.empty()) {
    log_line("[ERROR] Could not create data folders: " + err);
  }
  // 3. The runtime, and the deck with its queue and image plumbing.
  rt_ = std::make_unique<Runtime>(std::move(paths), services);
  deck_ = std::make_unique<Deck>(*rt_);
  // 5. The control server and the UI event channel; nothing listens yet.
  ServerOptions server_options{options_.host, options_.port, {}};
  server_options.api_token = options_.api_token;
  server_ = std::make_unique<ControlServer>(routes_, std::move(server_options));
  rt_->events.attach(server_->channel());
  rt_->keys = make_key_services(rt_->paths, services);
  // 6. State with its start values, then the configuration.
  rt_->state.replace_pages(rt_->config.load_config(rt_->state));
  // Face images are decoded by the helper process, never in this one.
  if (options_.image_converter) {
    rt_->image_converter = options_.image_converter;
  } else {
    HelperOptions image_helper;
    image_helper.program = platform::executable_path();
    image_helper.work_dir = face_cache_folder(rt_->paths);
    rt_->image_converter = helper_image_converter(std::move(image_helper));
  }
  // The desktop facilities the actions use (browser, programs, power, task manager).
  rt_->desktop = services.desktop();
  // 13. The subsystems, each with its routes, incoming UI events and action types.
  subsystems_ = base_subsystems(*deck_, options_.link);
  deck_subsystem_ = static_cast<DeckSubsystem*>(subsystems_.front().get());
  for (auto& subsystem :
       options_.subsystems ? options_.subsystems(*deck_) : feature_subsystems(*deck_)) {
    subsystems_.push_back(std::move(subsystem));
  }
  for (auto& subsystem : subsystems_) subsystem->install(*rt_, routes_);
  std::vector<std::string> names;
  for (const auto& subsystem : subsystems_) names.push_back(subsystem->name());
  register_subsystems_route(routes_, std::move(names));
}

App::~App() { stop(); }

void App::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Delays, background sequences and waits on the runtime end early from here on.
  rt_->stopping.set();
  // 1. The server takes no more requests or events.
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  admin_warning_ = {};
  // 2. No more work from outside: the deck's touches end and their threads are joined.
  for (auto& subsystem : subsystems_) subsystem->stop_intake();
  // 3. The background sequences those touches started.
  rt_->tasks.join_all();
  // 4. The subsystems stop in reverse order (their threads may emit until then); a stop
  // also ends the long requests they run (a download, an authorisation).
  for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) (*it)->stop();
  started_ = 0;
  // 5. The request threads end (one still under way finishes against stopped subsystems,
  // which are all still there), then the subsystems go, in reverse order.
  server_.reset();
  deck_subsystem_ = nullptr;
  while (!subsystems_.empty()) subsystems_.pop_back();
}

void App::start_serving(bool virtual_deck) {
  // 5. The deck first (with the virtual deck it is to find, when asked for), then the rest.
  deck_subsystem_->use_virtual_deck(virtual_deck);
  for (; started_ < subsystems_.size(); ++started_) subsystems_[started_]->start();
  server_thread_ = std::jthread([this] {
    platform::set_thread_name("server");
    run_server(*server_, [this] {
      // Only once the port is ours: a start that lost it must not replace the token of the
      // Tavro that holds it. A test server on a free port publishes nothing.
      if (options_.port == 0) return;
      if (std::string err = platform::publish_api_token(server_->api_token()); !err.empty())
        log_line("[ERROR] Could not write the API token file: " + err);
    });
  });
}

unsigned short App::port() const { return server_ ? server_->port() : 0; }

const std::string& App::api_token() const { return server_->api_token(); }

int App::run(const Switches& switches) {
  remove_leftover_files(rt_->paths);
  PortCheck holder;
  if (options_.port != 0) {
    std::string why_no_token;
    const std::string token = platform::read_api_token(&why_no_token).value_or("");
    holder = check_port_holder(options_.host, options_.port, token, why_no_token);
  }
  if (holder.holder == PortHolder::kOther) {
    // Nothing opens on a page that did not prove to be Tavro's.
    const std::string text = "Port " + std::to_string(options_.port) + " on " + options_.host +
                             " is held by another program, not by Tavro (" + holder.why +
                             "), so Tavro cannot start its control page; end that program "
                             "and start Tavro again.";
    log_line("[ERROR] " + text);
    platform::show_notice("Tavro", text);
    return 1;
  }
  const bool other_instance = holder.holder == PortHolder::kTavro;
  std::string address = ui_token_address(other_instance ? holder.token : server_->api_token());
  if (switches.open) {
    if (other_instance) {
      log_line("[INIT] Opening the running Tavro's control page in the browser");
      if (rt_->desktop.url_opener) rt_->desktop.url_opener->open_secret_url(address);
      return 0;
    }
    log_line("[INIT] Tavro was not running: starting it");
  }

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
  return run_front_end(rt_->paths, switches.hidden, address, rt_->desktop.url_opener,
                       &image_converter(*rt_));
}

}  // namespace tavro
