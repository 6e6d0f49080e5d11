// The routes of backups and archives: GET /api/backups, POST /api/backups/restore,
// GET /api/export (?page=<id> for one page and the folders under it) and POST /api/import
// (multipart: the archive in `file`, `mode` replace or add, `preview` to check only).
//
// Thread contract: handlers run on their request's thread. Restores and imports run one at a
// time: `installing` is held for an archive's check and for the install, redraw included.
// The state's lock is only ever taken one access at a time.
#pragma once

#include "backup/archive.h"
#include "base/mutex.h"
#include "device/deck.h"

namespace tavro {

class RouteTable;

// `deck` and `installing` must outlive the routes.
void register_backup_routes(RouteTable& routes, Deck& deck, Mutex& installing,
                            ArchiveLimits limits = {});

}  // namespace tavro
