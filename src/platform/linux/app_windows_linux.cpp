// Linux application windows, through XCB on $DISPLAY: the foreground window from the root
// window's _NET_ACTIVE_WINDOW, the application windows from _NET_CLIENT_LIST (both kept by
// the window manager), a window's process from _NET_WM_PID or, for programs that never set
// it, from the X-Resource extension's client ids, and the process name from the file name
// of /proc/<pid>/exe.
// Not implemented: Wayland's own protocols (a pure Wayland session has no X display, and
// says so); windows of other machines' clients (their process ids mean nothing here).
// Packages: libxcb1-dev, libxcb-res0-dev.
#include <errno.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/app_windows.h"

namespace tavro::platform {
namespace {

// The process name of `pid`: the file name of its executable. Empty when the process has
// ended or may not be inspected; `error` is filled for any other failure.
std::string process_name(uint32_t pid, std::string* error) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    if (errno != ENOENT && errno != EACCES && errno != EPERM && errno != ESRCH) {
      *error = "cannot read " + link + ": " + std::strerror(errno);
    }
    return {};
  }
  // readlink writes no terminator, so the returned count is the only mark of where the path ends.
  buf.resize(static_cast<size_t>(n));
  // The kernel adds this suffix when the executable was removed while running, as an upgrade does:
  // "/usr/bin/foo (deleted)" must still give "foo".
  const std::string deleted = " (deleted)";
  if (buf.size() > deleted.size() &&
      buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  const size_t slash = buf.rfind('/');
  return slash == std::string::npos ? buf : buf.substr(slash + 1);
}

// Holds one X connection, opened by the first query and reused by later ones. Each public query
// takes mu_, calls connect() and then sends its requests. When the connection breaks, the query
// reports it and drops the connection, so that the next query starts afresh with a new root window
// and new atoms.
class XcbAppWindows final : public AppWindows {
 public:
  ~XcbAppWindows() override { disconnect(); }

  ActiveProcess active_window_process() override {
    MutexLock lock(mu_);
    ActiveProcess out;
    if (std::string err = connect(); !err.empty()) {
      // no_display_ was set by the connect() that just failed, so it separates an absent display
      // from other failures.
      out.kind = no_display_ ? ActiveProcess::Kind::kNoDisplay : ActiveProcess::Kind::kFailed;
      out.error = err;
      return out;
    }
    const std::vector<uint32_t> active = cardinals(root_, net_active_window_, XCB_ATOM_WINDOW);
    // A broken connection also yields an empty list, so this must come before empty is taken to
    // mean that no window is active. After a true result conn_ is null and no further request may
    // be sent.
    if (lost(&out)) return out;
    if (active.empty() || active[0] == XCB_WINDOW_NONE) return out;
    const uint32_t pid = window_pid(active[0]);
    if (lost(&out)) return out;
    if (pid == 0) return out;
    std::string err;
    // An empty name without an error (the process ended or may not be inspected) leaves kind at
    // its default, just as a window without a known process does.
    out.name = process_name(pid, &err);
    if (!err.empty()) {
      out.kind = ActiveProcess::Kind::kFailed;
      out.error = err;
    } else if (!out.name.empty()) {
      out.kind = ActiveProcess::Kind::kFound;
    }
    return out;
  }

  WindowApps running_apps() override {
    MutexLock lock(mu_);
    WindowApps out;
    if (std::string err = connect(); !err.empty()) {
      out.error = err;
      return out;
    }
    // The set merges several windows of one program into one name and gives the list in sorted
    // order.
    std::set<std::string> names;
    for (uint32_t w : cardinals(root_, net_client_list_, XCB_ATOM_WINDOW)) {
      if (!shown(w) || title(w).empty()) continue;
      const uint32_t pid = window_pid(w);
      if (pid == 0) continue;
      // Dropped on purpose of the list: one process that cannot be read is left out and the others
      // still count.
      std::string err;
      std::string name = process_name(pid, &err);
      if (!name.empty()) names.insert(std::move(name));
    }
    // Requests on a broken connection come back empty, which would look like a short but valid
    // list. One check after the loop is enough because the error state of an XCB connection stays
    // set.
    if (conn_ && xcb_connection_has_error(conn_)) {
      disconnect();
      out.error = "lost the connection to the X display";
      return out;
    }
    out.ok = true;
    out.names.assign(names.begin(), names.end());
    return out;
  }

 private:
  std::string connect() REQUIRES(mu_) {
    if (conn_) return {};
    no_display_ = false;
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) {
      no_display_ = true;
      const char* wl = std::getenv("WAYLAND_DISPLAY");
      if (wl && *wl) return "no X display in this Wayland session (DISPLAY is not set)";
      return "no X display (DISPLAY is not set)";
    }
    int screen_number = 0;
    conn_ = xcb_connect(env, &screen_number);
    // xcb_connect returns an object even when it fails. The error has to be asked for, and the
    // object still has to be released, which disconnect() does.
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      no_display_ = true;
      return std::string("cannot connect to X display '") + env + "'";
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // For DISPLAY ":0.1" screen_number is 1, so one step leads from the first screen to the
    // second, whose root window is the one to ask.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data ? it.data->root : xcb_window_t{XCB_WINDOW_NONE};
    net_active_window_ = atom("_NET_ACTIVE_WINDOW");
    net_client_list_ = atom("_NET_CLIENT_LIST");
    net_wm_pid_ = atom("_NET_WM_PID");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_string_ = atom("UTF8_STRING");
    wm_state_ = atom("WM_STATE");
    const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_, &xcb_res_id);
    has_res_ = res && res->present;
    return {};
  }

  void disconnect() REQUIRES(mu_) {
    if (conn_) xcb_disconnect(conn_);
    // The null pointer is what makes the next connect() open a new connection, and it keeps a
    // second disconnect() from releasing the same one twice.
    conn_ = nullptr;
  }

  // True (and `out` filled) when the connection broke during the last requests.
  bool lost(ActiveProcess* out) REQUIRES(mu_) {
    if (!xcb_connection_has_error(conn_)) return false;
    disconnect();
    out->kind = ActiveProcess::Kind::kFailed;
    out->error = "lost the connection to the X display";
    return true;
  }

  xcb_atom_t atom(const char* name) REQUIRES(mu_) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    // XCB replies are allocated with malloc and belong to the caller; free accepts the null of a
    // failed request.
    std::free(r);
    return a;
  }

  // A property of 32-bit items (windows, cardinals).
  std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) REQUIRES(mu_) {
    std::vector<uint32_t> out;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      // The length is in bytes: three windows are 12 bytes, and 12 / 4 gives 3 items.
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }

  std::string text_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) REQUIRES(mu_) {
    std::string out;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1024), nullptr);
    if (r && r->format == 8) {
      out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<size_t>(xcb_get_property_value_length(r)));
    }
    std::free(r);
    return out;
  }

  std::string title(xcb_window_t w) REQUIRES(mu_) {
    std::string t = text_property(w, net_wm_name_, utf8_string_);
    // Older programs set only WM_NAME, whose text may have one of several types, so any type is
    // accepted.
    if (t.empty()) t = text_property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    return t;
  }

  // Mapped (viewable), or minimised (ICCCM IconicState, whose windows are unmapped).
  bool shown(xcb_window_t w) REQUIRES(mu_) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    if (viewable) return true;
    // The WM_STATE property has the atom WM_STATE as its type too, hence the same argument twice.
    // Its first item is the state.
    const std::vector<uint32_t> st = cardinals(w, wm_state_, wm_state_);
    return !st.empty() && st[0] == 3;
  }

  uint32_t window_pid(xcb_window_t w) REQUIRES(mu_) {
    const std::vector<uint32_t> pid = cardinals(w, net_wm_pid_, XCB_ATOM_CARDINAL);
    // The property is what the program says about itself; 0 or a missing value falls through to
    // the X server's own knowledge.
    if (!pid.empty() && pid[0] > 0) return pid[0];
    if (!has_res_) return 0;
    // Any resource id names the client that owns it, so the window id is enough to ask for that
    // client's process.
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_res_query_client_ids_reply_t* r =
        xcb_res_query_client_ids_reply(conn_, xcb_res_query_client_ids(conn_, 1, &spec), nullptr);
    uint32_t found = 0;
    if (r) {
      for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(r);
           it.rem && found == 0; xcb_res_client_id_value_next(&it)) {
        // The reply can carry other kinds of id, and a value must hold at least one item before it
        // is read.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
          found = *xcb_res_client_id_value_value(it.data);
        }
      }
    }
    std::free(r);
    return found;
  }

  Mutex mu_;
  xcb_connection_t* conn_ GUARDED_BY(mu_) = nullptr;
  bool no_display_ GUARDED_BY(mu_) = false;
  bool has_res_ GUARDED_BY(mu_) = false;
  xcb_window_t root_ GUARDED_BY(mu_) = XCB_WINDOW_NONE;
  // Atom numbers belong to the server that issued them, so connect() fetches them again for each
  // new connection.
  xcb_atom_t net_active_window_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
  xcb_atom_t net_client_list_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
  xcb_atom_t utf8_string_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
  xcb_atom_t wm_state_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
};

}  // namespace

// Does not touch the display; a missing one shows up as the result of the first query.
std::unique_ptr<AppWindows> make_app_windows() { return std::make_unique<XcbAppWindows>(); }

}  // namespace tavro::platform
