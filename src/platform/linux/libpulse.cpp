// Implements: libpulse (libpulse.h). Needs libpulse.so.0 at run time (optional) and
// libpulse-dev's headers at build time.
#include "platform/linux/libpulse.h"

namespace tavro::platform {

// Opens libpulse, resolves its functions into one table on the first call and hands that same
// table to every caller. The result is all or nothing: if the library or one function is missing,
// the caller gets a table with a null lib, null pointers and a reason in error.
const Libpulse& libpulse() {
  // A failure is cached too: a libpulse installed later is not noticed until the program restarts.
  static const Libpulse table = [] {
    Libpulse p;
    p.lib = open_shared_library("libpulse.so.0", &p.error);
    if (!p.lib) return p;
    bool all = true;
    // take_symbol stands left of &&, so later symbols are still looked up after one has failed.
    auto take = [&](auto& fn, const char* name) { all = take_symbol(*p.lib, fn, name) && all; };
    take(p.mainloop_new, "pa_mainloop_new");
    take(p.mainloop_free, "pa_mainloop_free");
    take(p.mainloop_get_api, "pa_mainloop_get_api");
    take(p.mainloop_prepare, "pa_mainloop_prepare");
    take(p.mainloop_poll, "pa_mainloop_poll");
    take(p.mainloop_dispatch, "pa_mainloop_dispatch");
    take(p.context_new, "pa_context_new");
    take(p.context_unref, "pa_context_unref");
    take(p.context_connect, "pa_context_connect");
    take(p.context_disconnect, "pa_context_disconnect");
    take(p.context_get_state, "pa_context_get_state");
    take(p.context_errno, "pa_context_errno");
    take(p.context_get_sink_info_by_name, "pa_context_get_sink_info_by_name");
    take(p.context_get_source_info_by_name, "pa_context_get_source_info_by_name");
    take(p.context_load_module, "pa_context_load_module");
    take(p.operation_cancel, "pa_operation_cancel");
    take(p.operation_unref, "pa_operation_unref");
    take(p.strerror, "pa_strerror");
    if (all) return p;
    Libpulse none;
    none.error = "libpulse lacks functions Tavro uses";
    return none;
  }();
  return table;
}

}  // namespace tavro::platform
