// The device link: the serial writer that sends every line queued on the deck
// (device/deck.h), and the device link loop that finds the deck among the serial ports, reads and
// dispatches its lines (acknowledgements, image requests, touches) and runs the monitor blocks
// while a deck is connected.
//
// Thread contract: DeviceLink owns three kinds of threads, all named: "serial_worker" (the
// one writer, started by start_serial_worker), "hardware_loop" (the one owner of the
// connection, started by start_hardware_loop) and one "touch_action" thread per accepted
// touch, which calls the on_touch callback. The connection is opened, replaced and closed
// only by hardware_loop; the writer only takes a reference to it. Touches of buttons with a
// hold or double-tap action wait on hardware_loop (gestures_, its own) until they are told
// apart; the action then runs on a touch_action thread. The destructor stops and
// joins every thread. Callbacks run on the threads named above and must not call back into
// this object's start/stop methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/runtime.h"
#include "core/state.h"
#include "device/deck.h"
#include "device/touch_gestures.h"
#include "platform/serial_ports.h"

namespace tavro {

class SerialConnection;

class DeviceLink {
 public:
  struct Callbacks {
    // After each successful probe (the full redraw of the deck).
    std::function<void()> on_connected;
    // For each accepted touch on a slot that the current grid holds, on a new thread; for a
    // button with a hold or double-tap action, once the gesture is told apart, with the
    // action it selects (device/touch_gestures.h).
    std::function<void(RecordPtr record, std::string slot_key)> on_touch;
    // Monitor blocks, run in connected passes when due (every 2 s and every 300 s).
    std::function<void()> poll_system_monitors;
    std::function<void()> poll_weather;
  };

  enum class Pacing {
    kEventDriven,  // a line is handled the moment it arrives
    kPolled,       // look for lines once per 40 ms pass (for comparison in the benchmark)
  };

  // The candidate ports are those of the runtime's services (device/port_listing.h); the pauses,
  // the touch debounce and the monitor periods run on its clock. Reads and probe windows, which
  // bound real I/O, run on the steady clock.
  struct Options {
    Pacing pacing = Pacing::kEventDriven;
  };

  // `deck` (and its runtime) must outlive the link.
  DeviceLink(Deck& deck, Callbacks callbacks);
  DeviceLink(Deck& deck, Callbacks callbacks, Options options);
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  void start_serial_worker();
  void start_hardware_loop();
  // Stops touch intake: the loop and the writer end, every touch thread is joined (its
  // action has ended) and no new one starts; then the connection is closed. Also done by the
  // destructor.
  void stop();

  // True while a deck connection is open.
  bool has_connection() const;

  // The receive step's handling of one raw line (without its LF), as the loop runs it.
  // Returns false when the line means the connection must be dropped. Used by the loop, the
  // fuzz target and tests; call it from one thread at a time.
  bool handle_line(std::string_view raw);

  // Timing values of the link.
  static constexpr std::chrono::milliseconds kPassPace{40};
  static constexpr std::chrono::milliseconds kProbeReadTimeout{800};
  static constexpr std::chrono::milliseconds kConnectedReadTimeout{100};
  static constexpr std::chrono::milliseconds kProbeWindow{3800};
  static constexpr std::chrono::milliseconds kPingInterval{300};
  static constexpr std::chrono::milliseconds kNoDeckPause{2000};
  static constexpr std::chrono::milliseconds kStandDownPause{500};
  static constexpr std::chrono::milliseconds kTouchDebounce{150};
  static constexpr std::chrono::seconds kSystemMonitorPeriod{2};
  static constexpr std::chrono::seconds kWeatherPeriod{300};
  // A deck that has not given its firmware version this long after connecting runs version 1.
  static constexpr std::chrono::milliseconds kVersionWait{1000};
  // The first firmware version that reports a finger's release (RELEASE lines).
  static constexpr int kReleaseVersion = 2;

 private:
  using Clock = std::chrono::steady_clock;  // real I/O deadlines
  using ServiceTime = platform::Clock::time_point;

  void serial_worker(std::stop_token stop);
  void hardware_loop(std::stop_token stop);
  void hardware_pass(std::stop_token stop);
  bool discover(std::stop_token stop);
  // Probes one port; returns the open connection on a reply. `opened_silent` tells whether
  // the port opened and stayed silent.
  std::shared_ptr<SerialConnection> probe(const std::string& port, std::stop_token stop,
                                          bool* opened_silent);
  void adopt(std::shared_ptr<SerialConnection> connection);
  void receive(std::stop_token stop);
  void drop_connection();
  void run_monitors();
  void handle_touch(long long slot);
  void set_firmware_version(int version, bool told);
  void handle_release(long long slot);
  void run_gestures(std::vector<TouchGestures::Run> runs);
  TouchGestures::Timing gesture_timing() const;
  void start_touch_thread(RecordPtr record, std::string slot_key);
  std::shared_ptr<SerialConnection> connection() const;
  // The open connection and the first queue sequence that may be written to it.
  std::pair<std::shared_ptr<SerialConnection>, uint64_t> connection_for_writer() const;
  // Joins the touch threads whose action has ended; all of them with `all`.
  void join_touch_threads(bool all);
  std::vector<platform::SerialPortInfo> list_ports();

  Deck& deck_;
  Runtime& rt_;
  Callbacks callbacks_;
  Options options_;

  mutable Mutex ser_mu_;
  // Replaced only by hardware_loop.
  std::shared_ptr<SerialConnection> ser_ GUARDED_BY(ser_mu_);
  // Lines queued before ser_ was adopted were queued while no deck was there (or for one that
  // has gone): the writer drops them even when it reaches them after the deck is back.
  uint64_t ser_first_sequence_ GUARDED_BY(ser_mu_) = 0;

  // hardware_loop's own values.
  std::optional<ServiceTime> last_touch_time_;
  std::optional<ServiceTime> last_system_poll_;
  std::optional<ServiceTime> last_weather_poll_;
  // Touches of buttons with hold or double-tap actions, waiting to be told apart.
  TouchGestures gestures_;
  // Set on connecting, until the deck gives its version.
  std::optional<Clock::time_point> version_due_;
  bool standing_down_ = false;  // a flash job holds the port
  // Why the last discovery pass could not open a candidate port and what the user can do
  // ("" when none refused this user): the next pass's "DISCONNECTED" status carries it.
  std::string port_problem_;
  // The deck registrations the last listing skipped as not the user's own (logged once).
  std::vector<std::string> registry_skipped_;

  Mutex touch_mu_;
  struct TouchThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<TouchThread> touch_threads_ GUARDED_BY(touch_mu_);
  // Set by stop: no touch thread starts any more.
  bool touches_closed_ GUARDED_BY(touch_mu_) = false;

  std::jthread writer_;
  std::jthread loop_;
};

}  // namespace tavro
