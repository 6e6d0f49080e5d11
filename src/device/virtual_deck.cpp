/*
 * Runs the deck simulator as a child process and drives it over HTTP on the loopback address.
 * start clears out abandoned decks, launches the child, learns its ports from one JSON line and
 * leaves a thread draining its output; stop undoes this in reverse. The child and its ports are
 * shared under mu_, which is not held during a request. Screen, state and touch calls go through
 * request, which adds the current port, while request_to also serves decks that no object owns.
 */
#include "device/virtual_deck.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "platform/http_client.h"
#include "platform/ownership.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace tavro {

namespace fs = std::filesystem;

namespace {

// One client for every deck: it keeps no state between requests.
platform::HttpClient& control_client() {
  // Built on first use; C++ makes the initialisation of a local static thread-safe, so request
  // threads may race to get here.
  static const std::shared_ptr<platform::HttpClient> client = platform::make_http_client();
  return *client;
}

}  // namespace

VirtualDeck::VirtualDeck() = default;

VirtualDeck::~VirtualDeck() { stop(); }

// The first candidate that is a regular file wins. If there is none, the path beside the
// executable is returned anyway, so a result does not prove that the file exists.
fs::path VirtualDeck::default_simulator_path() {
  const fs::path dir = platform::executable_path().parent_path();
  for (const fs::path& candidate : {dir / "tavro-deck-sim", dir / "sim" / "tavro-deck-sim",
                                    dir.parent_path() / "lib" / "tavro" / "tavro-deck-sim"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return dir / "tavro-deck-sim";
}

int VirtualDeck::end_leftovers(const fs::path& registry_dir) {
  int ended = 0;
  std::error_code ec;
  if (!fs::exists(registry_dir, ec)) return 0;
  // Only the user's own registrations name a port that this program may tell to quit.
  if (std::string why = platform::why_not_own(registry_dir); !why.empty()) {
    log_line("[WARNING] Skipped the deck registry " + registry_dir.string() + ": " + why);
    return 0;
  }
  // The error_code forms end the loop on a directory error instead of throwing.
  for (fs::directory_iterator it(registry_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind with position 0 is a prefix test: "deck-12.json" passes, while "my-deck-12.json" and
    // "deck-12.tmp" do not.
    if (name.rfind("deck-", 0) != 0 || it->path().extension() != ".json") continue;
    if (std::string why = platform::why_not_own(it->path()); !why.empty()) {
      log_line("[WARNING] Skipped the deck registration " + it->path().string() + ": " + why);
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    // With exceptions off, malformed text gives a discarded value, which the object test below
    // rejects.
    const nlohmann::json entry = nlohmann::json::parse(in, nullptr, false);
    if (!entry.is_object()) continue;
    const auto pid = entry.find("pid");
    const auto parent = entry.find("parent_pid");
    const auto http_port = entry.find("http_port");
    // The types are checked before get, which would throw on a string or other non-number and end
    // the whole scan.
    if (pid == entry.end() || !pid->is_number_integer() || parent == entry.end() ||
        !parent->is_number_integer() || http_port == entry.end() ||
        !http_port->is_number_integer()) {
      continue;
    }
    // A deck whose program is still running belongs to that program.
    if (!platform::process_alive(pid->get<long>()) ||
        platform::process_alive(parent->get<long>())) {
      continue;
    }
    const Reply r = request_to(http_port->get<int>(), "POST", "/quit", "{}");
    if (!r.error.empty()) {
      log_line("[ERROR] Could not end the virtual deck left by an earlier run (pid " +
               std::to_string(pid->get<long>()) + "): " + r.error);
      continue;
    }
    // Gives the process up to 50 × 100 ms = 5 s to exit, then goes on either way, so one slow deck
    // cannot hold up the start for longer.
    for (int i = 0; i < 50 && platform::process_alive(pid->get<long>()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log_line("[INIT] Ended the virtual deck left by an earlier run (pid " +
             std::to_string(pid->get<long>()) + ")");
    ++ended;
  }
  return ended;
}

std::string VirtualDeck::start(const StartOptions& options) {
  // A second start replaces the running simulator, and every early return below leaves the object
  // in its stopped state.
  stop();
  end_leftovers(options.registry_dir);
  std::error_code ec;
  fs::create_directories(options.flash_dir, ec);
  fs::create_directories(options.registry_dir, ec);
  // The device link reads no registry that others may write in, whatever the umask.
  (void)platform::keep_private(options.registry_dir);
  std::vector<std::string> args = {"--flash-dir", options.flash_dir.string(), "--seed-calibration",
                                   "--registry-dir", options.registry_dir.string()};
  if (options.unpaced) args.push_back("--unpaced");
  if (options.firmware_version == 1) {
    args.push_back("--firmware-version");
    args.push_back("1");
  }
  if (options.capacity > 0) {
    args.push_back("--capacity");
    args.push_back(std::to_string(options.capacity));
  }
  std::string err;
  std::unique_ptr<platform::ChildProcess> child =
      platform::ChildProcess::start(options.simulator, args, &err);
  if (!child) return "could not start " + options.simulator.string() + ": " + err;

  // The first line announces the deck: {"port": ..., "http_port": ..., "pid": ...}.
  std::optional<std::string> line = child->read_line(std::chrono::seconds(10));
  // A missing line becomes a null value, so silence and a malformed announcement fail the same
  // test; only the message differs.
  nlohmann::json hello = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  if (!hello.is_object() || !hello.contains("port") || !hello["port"].is_string() ||
      !hello.contains("http_port") || !hello["http_port"].is_number_integer()) {
    // The child has not been stored in child_ yet, so it has to be ended here.
    child->terminate();
    return line ? "unexpected announcement from the virtual deck: " + *line
                : "the virtual deck did not announce itself";
  }
  // Keep reading its output so the child never blocks on a full pipe.
  platform::ChildProcess* raw = child.get();
  {
    MutexLock lock(mu_);
    port_ = hello["port"].get<std::string>();
    http_port_ = hello["http_port"].get<int>();
    child_ = std::move(child);
  }
  // The raw pointer stays valid because stop joins this thread before it takes child_ away.
  // Reading in 200 ms slices lets the loop notice a stop request even when the child prints
  // nothing.
  drain_ = std::jthread([raw](std::stop_token stop) {
    platform::set_thread_name("deck_sim_out");
    while (!stop.stop_requested() && !raw->output_ended())
      raw->read_line(std::chrono::milliseconds(200));
  });
  return {};
}

void VirtualDeck::stop() {
  if (drain_.joinable()) {
    drain_.request_stop();
    drain_.join();
  }
  // Moved out under the lock but terminated after it is released, so running and port do not wait
  // for the child to exit.
  std::unique_ptr<platform::ChildProcess> child;
  {
    MutexLock lock(mu_);
    child = std::move(child_);
    port_.clear();
    http_port_ = 0;
  }
  if (child) child->terminate();
}

// Tells whether a child is held, not whether its process lives: after a successful start it stays
// true until stop, even if the simulator has exited.
bool VirtualDeck::running() const {
  MutexLock lock(mu_);
  return child_ != nullptr;
}

std::string VirtualDeck::port() const {
  MutexLock lock(mu_);
  return port_;
}

// Slots count row by row, five to a row, with cells 95 apart. Slot 7 is column 2, row 1, which
// gives x = 10 + 190 + 42 = 242 and y = 20 + 95 + 42 = 157.
std::pair<int, int> VirtualDeck::slot_centre(int slot) {
  const int column = slot % 5, row = slot / 5;
  return {10 + column * 95 + 42, 20 + row * 95 + 42};
}

VirtualDeck::Reply VirtualDeck::request(const std::string& method, const std::string& target,
                                        const std::string& body) const {
  // Only the port is copied under the lock; the request itself can take seconds and would block
  // stop. If the deck stops meanwhile, the failure comes back in the reply's error.
  int port = 0;
  {
    MutexLock lock(mu_);
    port = http_port_;
  }
  if (port <= 0) {
    Reply reply;
    reply.error = "No virtual deck is running";
    return reply;
  }
  return request_to(port, method, target, body);
}

VirtualDeck::Reply VirtualDeck::request_to(int port, const std::string& method,
                                           const std::string& target, const std::string& body) {
  platform::HttpClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.direct = true;  // the simulator's control port is on this machine, never behind a proxy
  req.connect_timeout = std::chrono::seconds(5);
  req.timeout = std::chrono::seconds(5);
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  platform::HttpClientResponse res = control_client().fetch(req);
  Reply reply;
  if (!res.error.empty()) {
    reply.error = std::move(res.error);
    return reply;
  }
  reply.status = res.status;
  reply.content_type = res.header("content-type");
  reply.body = std::move(res.body);
  // Any status but 200 counts as an error, yet the status and body stay filled for the caller.
  // When the request itself fails, status stays 0.
  if (reply.status != 200) reply.error = "virtual deck answered " + std::to_string(reply.status);
  return reply;
}

VirtualDeck::Reply VirtualDeck::screen_png() const { return request("GET", "/screen.png", {}); }

VirtualDeck::Reply VirtualDeck::state() const { return request("GET", "/state", {}); }

// Blocks the calling thread for the hold time. If the press fails, no release is sent.
std::string VirtualDeck::tap(int x, int y, std::chrono::milliseconds hold) const {
  Reply r = request("POST", "/touch", nlohmann::json{{"x", x}, {"y", y}}.dump());
  if (!r.error.empty()) return r.error;
  // The default is held long enough for the deck's loop to see it.
  std::this_thread::sleep_for(hold);
  return request("POST", "/release", "{}").error;
}

std::string VirtualDeck::double_tap_slot(int slot) const {
  if (std::string err = tap_slot(slot); !err.empty()) return err;
  // Past the touch debounce, well inside the double-tap wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return tap_slot(slot);
}

std::string VirtualDeck::tap_slot(int slot, std::chrono::milliseconds hold) const {
  auto [x, y] = slot_centre(slot);
  return tap(x, y, hold);
}

}  // namespace tavro
