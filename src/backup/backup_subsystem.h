// Backups and archives as a subsystem: the routes of backup/backup_routes.h. The automatic
// backups themselves are made by the configuration store (core/backups.h). No threads; its
// start removes what an export or import cut short by the end of the last run left behind.
//
// Thread contract: as Subsystem (http/subsystem.h).
#pragma once

#include "backup/backup_routes.h"
#include "device/deck.h"
#include "http/subsystem.h"

namespace tavro {

class BackupSubsystem : public Subsystem {
 public:
  // `deck` must outlive the subsystem.
  explicit BackupSubsystem(Deck& deck) : deck_(deck) {}
  const char* name() const override { return "backup"; }
  void install(Runtime&, RouteTable& routes) override {
    register_backup_routes(routes, deck_, installing_);
  }
  // Only in the instance that serves: another one's import may be under way.
  void start() override { remove_archive_leftovers(deck_.runtime().paths); }

 private:
  Deck& deck_;
  Mutex installing_;
};

}  // namespace tavro
