// POST /api/install_vbcable, and the virtual microphone's return at start-up.
//
// Windows: the route installs the virtual cable driver (vbcable_installer.h). Linux: it
// sets up Tavro's own virtual microphone on the user's sound server
// (platform/virtual_mic.h) and answers what it set up:
//   {"success": true, "sink": ..., "sink_created": bool, "source": ..., "source_created":
//    bool, "output_device": ...}
// or {"success": false, "error": ...}. The sound server forgets its objects when it ends
// (at log-out), so each start makes them again for a user who set them up before.
//
// Thread contract: registration at load time; the handler runs on its request's thread and
// blocks it (Windows: for the download). restore_virtual_microphone runs on the caller's
// thread.
#pragma once

#include <functional>
#include <optional>

#include "audio/vbcable_installer.h"
#include "core/state.h"
#include "http/route_table.h"
#include "platform/virtual_mic.h"

namespace tavro {

struct VirtualCableOptions {
  // Empty members: the system's own (the platform's kind, the real installer steps with
  // the driver server's address, ensure_virtual_microphone). Tests replace them.
  std::optional<platform::VirtualCableKind> kind;
  std::function<InstallOutcome()> install_driver;
  std::function<platform::VirtualMicResult()> ensure_microphone;
  std::function<bool()> microphone_configured;
  // Called after the route ran: the devices may have changed (the catalogue forgets its
  // last reading). Empty: nothing.
  std::function<void()> devices_changed;
};

void register_virtual_cable_routes(RouteTable& routes, VirtualCableOptions options = {});

// At start, before the mixer's boot start: when this system makes the virtual microphone
// itself and the user set it up before (or `fields.virtual_out_id` names its output
// device), makes it again. Logs one line when it does; never fails.
void restore_virtual_microphone(const StateFields& fields, VirtualCableOptions options = {});

}  // namespace tavro
