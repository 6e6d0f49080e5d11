// The firmware subsystem: the /api/flash route and the flash job it starts.
//
// Thread contract: as Subsystem (http/subsystem.h); the route runs on request threads
// and hands the work to FlashJob's own thread.
#pragma once

#include <memory>

#include "firmware/flash_job.h"
#include "http/subsystem.h"

namespace tavro {

// POST /api/flash: "No device connected to flash!" when no port is known, a refusal while
// a job runs, else the job starts and the reply is success at once.
// POST /api/flash/cancel: ends the running job (success), or kNotRunning.
// GET /api/flash/status: {"running": whether a job runs}, for a page that (re)connects and
// may have missed flash_done.
void register_flash_routes(RouteTable& routes, FlashJob& job);

class FirmwareSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit FirmwareSubsystem(Deck& deck) : deck_(deck) {}
  const char* name() const override { return "firmware"; }
  void install(Runtime& rt, RouteTable& routes) override;
  void stop() override;

 private:
  Deck& deck_;
  std::unique_ptr<FlashJob> job_;
};

}  // namespace tavro
