// The platform services of one program instance: the clock its waits and periods run on,
// and the system facilities that start-up hands to the subsystems (desktop, key injection,
// the mute read-back, serial port listing, the virtual deck registry, administrator rights).
//
// One object is passed by reference to App and on into the Runtime; whoever builds App owns
// it and keeps it alive until App is gone. The program uses default_services(); a test
// gives its own (tests/support/fake_services.h), so the whole program can run on a clock the
// test moves and on fake ports and injectors. ServicesWrapper forwards everything to
// another object, for callers that replace one member and keep the system's others.
//
// Thread contract: every member may be called from any thread at any time. wait_until
// blocks only the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/endpoint_volume.h"
#include "platform/key_injector.h"
#include "platform/serial_ports.h"

namespace tavro::platform {

// Monotonic time and the waits measured on it.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until now() reaches `deadline` or a stop is requested on `stop`, whichever
  // comes first. True when the deadline was reached without a stop.
  virtual bool wait_until(std::stop_token stop, time_point deadline) = 0;

  bool sleep_for(std::stop_token stop, duration d) { return wait_until(stop, now() + d); }
};

// std::chrono::steady_clock, with a condition-variable wait that a stop cuts short.
Clock& steady_clock();

class Services {
 public:
  virtual ~Services() = default;

  virtual Clock& clock() = 0;
  // Browser opener, program start, power and task manager; empty members do nothing.
  virtual DesktopServices desktop() = 0;
  // A new set of key injectors (nothing is opened until the first send).
  virtual KeyBackends key_backends() = 0;
  // The default playback endpoint's volume interface (the mute read-back).
  virtual EndpointOpen open_endpoint_volume() = 0;
  // The serial ports of real hardware, with the descriptions the device link filters on.
  virtual std::vector<SerialPortInfo> serial_ports() = 0;
  // Why this user may not open `port` and what to do, or empty (serial_ports.h).
  virtual std::string serial_permission_advice(const std::string& port) = 0;
  // Where virtual decks register themselves (device/port_listing.h).
  virtual std::filesystem::path deck_registry_dir() = 0;
  virtual bool is_admin() = 0;

  Clock::time_point now() { return clock().now(); }
  bool wait_until(std::stop_token stop, Clock::time_point deadline) {
    return clock().wait_until(std::move(stop), deadline);
  }
  bool sleep_for(std::stop_token stop, Clock::duration d) {
    return clock().sleep_for(std::move(stop), d);
  }
};

// The system's own, one per process: the steady clock and this OS's facilities. The deck
// registry is $TAVRO_REGISTRY_DIR when set and not empty (each run of the browser tests
// gives the program its own), otherwise runtime_registry_dir().
Services& default_services();

// Forwards every member to `target`, which must outlive it.
class ServicesWrapper : public Services {
 public:
  explicit ServicesWrapper(Services& target) : target_(target) {}
  Clock& clock() override { return target_.clock(); }
  DesktopServices desktop() override { return target_.desktop(); }
  KeyBackends key_backends() override { return target_.key_backends(); }
  EndpointOpen open_endpoint_volume() override { return target_.open_endpoint_volume(); }
  std::vector<SerialPortInfo> serial_ports() override { return target_.serial_ports(); }
  std::string serial_permission_advice(const std::string& port) override {
    return target_.serial_permission_advice(port);
  }
  std::filesystem::path deck_registry_dir() override { return target_.deck_registry_dir(); }
  bool is_admin() override { return target_.is_admin(); }

 private:
  Services& target_;
};

}  // namespace tavro::platform
