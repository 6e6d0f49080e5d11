// The system's services object (portable: it only gathers the per-OS factories).
#include "platform/services.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/admin.h"
#include "platform/paths.h"

namespace tavro::platform {

namespace {

class SteadyClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::stop_token stop, time_point deadline) override {
    // Nothing else ever notifies this variable: only the deadline or the stop (through the
    // stop callback that the stop_token overload registers) ends the wait.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

class SystemServices : public Services {
 public:
  Clock& clock() override { return steady_clock(); }
  DesktopServices desktop() override { return make_desktop_services(); }
  KeyBackends key_backends() override { return make_key_backends(); }
  EndpointOpen open_endpoint_volume() override { return open_default_endpoint_volume(); }
  std::vector<SerialPortInfo> serial_ports() override { return list_hardware_serial_ports(); }
  std::string serial_permission_advice(const std::string& port) override {
    return platform::serial_permission_advice(port);
  }
  std::filesystem::path deck_registry_dir() override {
    const char* dir = std::getenv("TAVRO_REGISTRY_DIR");
    if (dir && *dir) return std::filesystem::path(dir);
    return runtime_registry_dir();
  }
  bool is_admin() override { return platform::is_admin(); }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

Services& default_services() {
  static SystemServices services;
  return services;
}

}  // namespace tavro::platform
