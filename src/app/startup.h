// Start-up: the load-time set-up that every start runs, and the main sequence.
//
// Thread contract: everything here runs on the main thread. The threads it starts are owned
// by the objects it creates (see each subsystem), which live until the process ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "device/deck.h"
#include "device/deck_subsystem.h"
#include "device/device_link.h"
#include "device/virtual_deck.h"
#include "http/route_table.h"
#include "http/subsystem.h"

namespace tavro {

class ControlServer;
class ImageConverter;

struct Switches {
  bool query_audio = false;   // --query-audio
  bool hidden = false;        // --hidden
  bool update_wait = false;   // --update-wait
  bool virtual_deck = false;  // --virtual-deck: run the deck simulator and use it as the deck
  bool open = false;          // --open: open the running Tavro's UI in the browser, then end
};

// Each switch is recognised when an argument equals it exactly, in any position.
Switches parse_switches(const std::vector<std::string>& args);

// The whole command line: the switches, or what to print and end with instead of starting.
struct CommandLine {
  Switches switches;
  bool help = false;     // --help or -h: print the usage and end
  bool version = false;  // --version: print the version and end
  std::string error;     // an argument the program does not know: refused with the usage
};
CommandLine parse_command_line(const std::vector<std::string>& args);

// What `tavro --help` prints.
std::string usage_text();

// Removes the leftover files of earlier runs and versions from the start-up directory,
// then action_log.txt from DATA_DIR. Logs the summary line when at least one was removed.
void remove_leftover_files(const Paths& paths);

// Opens and at once closes a TCP connection; true when it was accepted.
bool is_server_running(const std::string& host = "127.0.0.1", unsigned short port = 5000);

constexpr const char* SERVER_HOST = "127.0.0.1";
constexpr unsigned short SERVER_PORT = 5000;

// What differs between the program and an in-process test of it.
struct AppOptions {
  std::string host = SERVER_HOST;
  unsigned short port = SERVER_PORT;  // 0: any free port (tests)
  // The feature subsystems that join after the deck's, the pages', the actions' and the
  // server's own (app/subsystems.h); empty means feature_subsystems(), the program's list.
  std::function<std::vector<std::unique_ptr<Subsystem>>(Deck&)> subsystems;
  // The server's API token; empty: a new random one (the program). The program publishes
  // its token in the user's token file when it serves on the fixed port.
  std::string api_token;
  // The device link's pacing.
  DeviceLink::Options link;
  // Decodes face images. Empty: the image helper, this executable started with
  // "--convert-image" (a test whose executable is not the program gives its own).
  std::shared_ptr<ImageConverter> image_converter;
};

class App {
 public:
  // Runs the load-time set-up (directories, configuration, worker threads, routes). The
  // clock, the desktop and key services, the serial ports, the deck registry and the
  // administrator check all come from `services`, which must outlive the App.
  explicit App(Paths paths, AppOptions options = {},
               platform::Services& services = platform::default_services());
  ~App();

  // The main sequence; returns the process exit code.
  int run(const Switches& switches);

  // The serving part of the main sequence, for the first instance: the device link loop
  // (with the virtual deck when asked for), the subsystems and the server thread. Returns
  // once the server is started; port() then answers once it listens.
  void start_serving(bool virtual_deck);
  // The port the server listens on; 0 until it does.
  unsigned short port() const;
  // The token that this App's server wants from its clients.
  const std::string& api_token() const;

  // Stops the program in its order (also done by the destructor): the server takes no more
  // requests, every subsystem takes no more work from outside (the deck's touches end), the
  // background tasks end, the subsystems stop in reverse order, the request threads end,
  // and the subsystems are destroyed in reverse order. Delays and waits end early on
  // rt.stopping.
  void stop();

  Runtime& runtime() { return *rt_; }
  Deck& deck() { return *deck_; }
  DeviceLink& device_link() { return deck_subsystem_->link(); }
  VirtualDeck& virtual_deck() { return deck_subsystem_->virtual_deck(); }
  const RouteTable& routes() const { return routes_; }

 private:
  AppOptions options_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Deck> deck_;
  RouteTable routes_;
  std::jthread admin_warning_;             // admin_warning_toast, when started without admin rights
  std::unique_ptr<ControlServer> server_;  // created at load time, serving from run()
  std::jthread server_thread_;             // runs run_server (first instance only)
  // Installed at load time in list order, started in the main sequence, stopped in reverse.
  std::vector<std::unique_ptr<Subsystem>> subsystems_;
  DeckSubsystem* deck_subsystem_ = nullptr;  // the first of subsystems_
  size_t started_ = 0;                       // how many of subsystems_ were started
  bool stopped_ = false;
};

// Waits 5 s on the runtime's clock, then, when the program still has no administrator
// rights, tells the UI. A stop during the wait ends it without a word.
void admin_warning_toast(Runtime& rt, std::stop_token stop);
constexpr std::chrono::seconds ADMIN_WARNING_DELAY{5};

}  // namespace tavro
