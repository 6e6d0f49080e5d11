// tavro-deck-sim: runs the deck firmware on a virtual board with a pseudo-terminal serial
// port and a loopback control interface. See sim/README.md for the command line and the
// contract.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "board.h"
#include "control_server.h"
#include "pty_link.h"
#include "registration.h"

namespace {

// Settings from the command line, holding the value each keeps when its option is absent. Only
// flash_dir must be given: parse_args fails without it. An empty registry_dir makes main use
// default_registry_dir().
struct Args {
  std::string flash_dir;
  bool seed_calibration = false;
  bool paced = true;
  long http_port = 0;
  unsigned long long capacity = 0;
  std::string registry_dir;
  bool do_register = true;
  int firmware_version = 0;  // 0: the current firmware
};

const char* USAGE =
    "usage: tavro-deck-sim --flash-dir DIR [--seed-calibration] [--unpaced]\n"
    "                      [--http-port N] [--capacity BYTES] [--registry-dir DIR]\n"
    "                      [--no-register] [--firmware-version 1]\n";

// Accepts decimal digits only, so a sign or space gives nullopt where stoull would take it. The
// 18-digit limit keeps stoull from throwing: the largest input, 999999999999999999, is far below
// the 64-bit maximum of about 1.8e19.
std::optional<unsigned long long> parse_number(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoull(s);
}

std::optional<Args> parse_args(int argc, char** argv, std::string& error) {
  Args a;
  bool have_flash = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    // Advances i past the value it returns, so the loop does not read that value again as an
    // option: with i at 1 it returns argv[2] and the loop goes on at 3.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--flash-dir") {
      auto v = value();
      if (!v || v->empty()) return error = "--flash-dir needs a directory", std::nullopt;
      a.flash_dir = *v;
      have_flash = true;
    } else if (arg == "--seed-calibration") {
      a.seed_calibration = true;
    } else if (arg == "--unpaced") {
      a.paced = false;
    } else if (arg == "--http-port") {
      auto v = value();
      auto n = v ? parse_number(*v) : std::nullopt;
      // The bound keeps main's later cast to uint16_t from cutting off bits: 65535 passes, 65536
      // is refused.
      if (!n || *n > 65535) return error = "--http-port needs a port number", std::nullopt;
      a.http_port = static_cast<long>(*n);
    } else if (arg == "--capacity") {
      auto v = value();
      auto n = v ? parse_number(*v) : std::nullopt;
      if (!n) return error = "--capacity needs a number of bytes", std::nullopt;
      a.capacity = *n;
    } else if (arg == "--registry-dir") {
      auto v = value();
      if (!v || v->empty()) return error = "--registry-dir needs a directory", std::nullopt;
      a.registry_dir = *v;
    } else if (arg == "--firmware-version") {
      auto v = value();
      if (!v || *v != "1") return error = "--firmware-version takes only 1", std::nullopt;
      a.firmware_version = 1;
    } else if (arg == "--no-register") {
      a.do_register = false;
    } else {
      return error = "unknown argument: " + arg, std::nullopt;
    }
  }
  if (!have_flash) return error = "--flash-dir is required", std::nullopt;
  return a;
}

}  // namespace

// Returns 2 for a bad command line, 1 when a port or the registry entry cannot be set up, and 0
// after a requested stop.
int main(int argc, char** argv) {
  using namespace tavro::sim;
  std::string error;
  auto args = parse_args(argc, argv, error);
  if (!args) {
    std::cerr << "tavro-deck-sim: " << error << "\n" << USAGE;
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping io only makes io.run() return; the cleanup follows in main, not in this handler.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  if (args->seed_calibration) Board::seed_calibration(args->flash_dir);
  BoardOptions options;
  options.flash_dir = args->flash_dir;
  options.capacity = args->capacity;
  // Declared before link and server, which are both given the board, so it is destroyed after them
  // on every return path.
  Board board(options,
              args->firmware_version == 1 ? make_firmware_v1_sketch : make_firmware_sketch);

  PtyLink link(board, args->paced);
  if (!link.open(error)) {
    std::cerr << "tavro-deck-sim: " << error << "\n";
    return 1;
  }
  ControlServer server(io, board, [&io] { io.stop(); });
  if (!server.listen(static_cast<uint16_t>(args->http_port), error)) {
    std::cerr << "tavro-deck-sim: control port: " << error << "\n";
    return 1;
  }

  Registration registration;
  // Comes after both ports are open, since the entry records link.port() and server.port().
  if (args->do_register) {
    std::filesystem::path dir = args->registry_dir.empty()
                                    ? default_registry_dir()
                                    : std::filesystem::path(args->registry_dir);
    if (!registration.write(dir, link.port(), server.port(), static_cast<int>(getppid()), error)) {
      std::cerr << "tavro-deck-sim: registration: " << error << "\n";
      return 1;
    }
  }

  board.start();
  link.start();

  // The simulator ends with the program that started it: once its parent is gone (the
  // child is handed to another process), it stops as on SIGTERM.
  const pid_t parent = getppid();
  boost::asio::steady_timer parent_watch(io);
  // Calls itself from its own handler to re-arm the timer, so one wait is pending at a time and a
  // lost parent is noticed within roughly 200 ms. The handler captures it by reference, so it must
  // stay alive while io runs.
  std::function<void()> watch_parent = [&] {
    parent_watch.expires_after(std::chrono::milliseconds(200));
    parent_watch.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (getppid() != parent) {
        std::cerr << "tavro-deck-sim: the program that started it ended; stopping\n";
        io.stop();
        return;
      }
      watch_parent();
    });
  };
  watch_parent();

  // Written by hand to keep the documented spacing: {"port": "...", "http_port": N, "pid": P}
  std::cout << "{\"port\": " << nlohmann::json(link.port()).dump()
            << ", \"http_port\": " << server.port() << ", \"pid\": " << getpid() << "}"
            << std::endl;

  // Blocks until a signal, the server's callback or the parent watch stops io; the re-armed timer
  // keeps it supplied with work until then.
  io.run();

  // The entry goes first, so the deck is no longer listed while it shuts down. link stops before
  // board because its threads call into the board until they are joined.
  registration.remove();
  server.close();
  link.stop();
  board.stop();
  return 0;
}
