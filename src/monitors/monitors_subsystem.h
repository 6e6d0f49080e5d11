// The background monitors as one subsystem: the live values of the 2 s and 300 s blocks,
// paced by the device link's connected passes, and the smart-profiles loop with its routes.
//
// Thread contract: as tavro::Subsystem. The threads it owns: "monitors" and "weather" (the
// blocks) and "smart_profiles".
#pragma once

#include <functional>
#include <memory>

#include "http/subsystem.h"
#include "monitors/system_monitor.h"
#include "platform/app_windows.h"

namespace tavro {

class MonitorSchedule;
class SmartProfiles;

// What the monitors read the system through; each empty member: the system's own.
struct MonitorsOptions {
  std::function<SystemMonitorSeams()> seams;
  std::function<std::unique_ptr<platform::AppWindows>()> app_windows;
};

class MonitorsSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit MonitorsSubsystem(Deck& deck, MonitorsOptions options = {});
  ~MonitorsSubsystem() override;
  const char* name() const override { return "monitors"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop() override;

 private:
  Deck& deck_;
  MonitorsOptions options_;
  std::unique_ptr<SystemMonitor> monitor_;
  std::shared_ptr<MonitorSchedule> schedule_;
  std::unique_ptr<SmartProfiles> smart_;
};

}  // namespace tavro
