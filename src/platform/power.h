// Suspending and shutting down the machine.
//
// Tests never use the real implementation: they install a fake in the Runtime.
#pragma once

#include <memory>
#include <string>

namespace tavro::platform {

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // Each runs the system's command and waits for it to return; its exit status is
  // ignored. Returns the failure's text when the command could not be run, or empty.
  virtual std::string suspend() = 0;
  virtual std::string shut_down() = 0;
};

// Linux: "systemctl suspend" / "systemctl poweroff". Windows: through cmd.exe,
// "rundll32.exe powrprof.dll,SetSuspendState 0,1,0" / "shutdown /s /t 0".
std::shared_ptr<PowerControl> make_power_control();

}  // namespace tavro::platform
