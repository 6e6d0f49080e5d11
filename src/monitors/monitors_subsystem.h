// The background monitors as one subsystem: the live values of the 2 s and 300 s blocks,
// paced by the device link's connected passes, and the smart-profiles loop with its routes.
//
// Thread contract: as tavro::Subsystem. The threads it owns: "monitors" and "weather" (the
// blocks) and "smart_profiles".
#pragma once

#include <memory>

#include "server/subsystem.h"

namespace tavro {

class SystemMonitor;
class MonitorSchedule;
class SmartProfiles;

class MonitorsSubsystem : public Subsystem {
 public:
  MonitorsSubsystem();
  ~MonitorsSubsystem() override;
  const char* name() const override { return "monitors"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void start() override;
  void stop() override;

 private:
  std::unique_ptr<SystemMonitor> monitor_;
  std::shared_ptr<MonitorSchedule> schedule_;
  std::unique_ptr<SmartProfiles> smart_;
};

}  // namespace tavro
