// Linux: libpulse, opened at run time on the first use of the sound server (the mute poll,
// the virtual microphone), so a start pays neither its loading nor its memory, and a system
// without it still runs (each use then fails with the reason).
//
// Thread contract: libpulse() may be called from any thread; the table it returns is filled
// once and never changes.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <memory>
#include <string>

#include "platform/shared_library.h"

namespace tavro::platform {

struct Libpulse {
  std::unique_ptr<SharedLibrary> lib;  // null when libpulse could not be opened
  std::string error;                   // why, then

  decltype(&pa_mainloop_new) mainloop_new = nullptr;
  decltype(&pa_mainloop_free) mainloop_free = nullptr;
  decltype(&pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&pa_context_new) context_new = nullptr;
  decltype(&pa_context_unref) context_unref = nullptr;
  decltype(&pa_context_connect) context_connect = nullptr;
  decltype(&pa_context_disconnect) context_disconnect = nullptr;
  decltype(&pa_context_get_state) context_get_state = nullptr;
  decltype(&pa_context_errno) context_errno = nullptr;
  decltype(&pa_context_get_sink_info_by_name) context_get_sink_info_by_name = nullptr;
  decltype(&pa_context_get_source_info_by_name) context_get_source_info_by_name = nullptr;
  decltype(&pa_context_load_module) context_load_module = nullptr;
  decltype(&pa_operation_cancel) operation_cancel = nullptr;
  decltype(&pa_operation_unref) operation_unref = nullptr;
  decltype(&pa_strerror) strerror = nullptr;
};

// Opened on the first call; `lib` is null (and every function too) when it is missing.
const Libpulse& libpulse();

}  // namespace tavro::platform
