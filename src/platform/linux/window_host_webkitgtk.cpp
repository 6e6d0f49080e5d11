// Linux: the window host, tavro-window, a program of its own that front_end_linux.cpp starts
// for the window front end, so that GTK and WebKitGTK live outside Tavro's process (whose
// memory stays that of a small service). A GTK 3 window with a WebKitGTK 4.1 web view whose
// website data (local storage, IndexedDB, caches) and cookies are kept in the given folder.
// Addresses that leave the home origin are handed back instead of shown. The web process
// sandbox is on when bubblewrap can run here. It ends with the program that started it:
// at that program's end (a crash, the update hand-over) the kernel sends it SIGTERM.
//
//   tavro-window TITLE URL WIDTH HEIGHT RESIZABLE(0|1) STORAGE_DIR PARENT_PID
//
// Standard output, one line each: "READY" once the window is shown, "ERROR <text>" when it
// cannot be, "OPEN <address>" for an address for the default browser. It exits with 0 when
// the window is closed or on SIGTERM, SIGINT or SIGHUP, and with 0 at once, saying nothing,
// when PARENT_PID is no longer its parent.
// Needs: GTK 3, WebKitGTK 4.1, a display (X11 or Wayland).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <system_error>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "platform/front_end.h"
#include "platform/web_origin.h"

namespace tavro::platform {
namespace {
namespace fs = std::filesystem;

// Runs a posted task once on the GTK main loop.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// WebKit confines its web processes with bubblewrap, which needs unprivileged user
// namespaces; some systems refuse those. A trial run tells before a web process would fail.
bool sandbox_works() {
  gchar* argv[] = {const_cast<gchar*>("bwrap"), const_cast<gchar*>("--ro-bind"),
                   const_cast<gchar*>("/"),     const_cast<gchar*>("/"),
                   const_cast<gchar*>("true"),  nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, argv, nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, nullptr)) {
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

// Thread contract: MainLoop's; GTK and WebKit are used on the main thread only, and
// post and quit reach it through the GLib main context.
class WebKitWindow final : public MainLoop {
 public:
  explicit WebKitWindow(const WindowSpec& spec) : spec_(spec) {}

  bool create(std::string* error) {
    if (!gtk_init_check(nullptr, nullptr)) {
      *error = "GTK could not open the display";
      return false;
    }
    std::error_code ec;
    fs::create_directories(spec_.storage_dir, ec);
    const std::string data_dir = spec_.storage_dir.string();
    const std::string cache_dir = (spec_.storage_dir / "cache").string();
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string cookies = (spec_.storage_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    if (sandbox_works()) {
      webkit_web_context_set_sandbox_enabled(context, TRUE);
      webkit_web_context_add_path_to_sandbox(context, data_dir.c_str(), FALSE);
    }

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), spec_.resizable ? TRUE : FALSE);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    webkit_web_view_load_uri(view_, spec_.url.c_str());
    gtk_widget_show_all(window_);
    // GLib's own handlers, not a blocked mask: the programs GTK and WebKit start (the web
    // processes, the accessibility bus) must not inherit blocked termination signals.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            static_cast<WebKitWindow*>(self)->quit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    return true;
  }

  int run() override {
    if (window_) gtk_main();
    return exit_code_;
  }

  void post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                    delete_task);
  }

  void quit(int exit_code) override {
    post([this, exit_code] {
      exit_code_ = exit_code;
      if (window_) gtk_widget_destroy(window_);  // on_destroy ends gtk_main
    });
  }

 private:
  static void on_destroy(GtkWidget*, gpointer self) {
    static_cast<WebKitWindow*>(self)->window_ = nullptr;
    gtk_main_quit();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<WebKitWindow*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's default
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (stays_in_view(self->spec_.url, address)) {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // One window: a page of ours asked for a new one, show it here.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(self->view_, address.c_str());
        return TRUE;
      }
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (self->spec_.open_external) self->spec_.open_external(address);
    return TRUE;
  }

  WindowSpec spec_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
};

}  // namespace
}  // namespace tavro::platform

int main(int argc, char** argv) {
  using tavro::platform::WindowSpec;
  if (argc != 8) {
    std::printf(
        "ERROR usage: tavro-window TITLE URL WIDTH HEIGHT RESIZABLE STORAGE_DIR PARENT_PID\n");
    return 2;
  }
  // SIGTERM when the parent ends; a parent that ended before this line is seen in the check
  // after it (this process has been handed to another one).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (tavro::text::parse_int<long>(argv[7]).value_or(-1) != static_cast<long>(::getppid()))
    return 0;
  WindowSpec spec;
  spec.title = argv[1];
  spec.url = argv[2];
  // The address to open first (the UI's token address) comes through the environment, which
  // other users cannot read as they can a command line; it must be of the same origin.
  if (const char* start = std::getenv("TAVRO_WINDOW_ADDRESS")) {
    if (tavro::platform::web_origin(start) == tavro::platform::web_origin(spec.url))
      spec.url = start;
    ::unsetenv("TAVRO_WINDOW_ADDRESS");
  }
  spec.width = tavro::text::parse_int<int>(argv[3]).value_or(0);
  spec.height = tavro::text::parse_int<int>(argv[4]).value_or(0);
  spec.resizable = std::string(argv[5]) != "0";
  spec.storage_dir = argv[6];
  spec.open_external = [](const std::string& address) {
    // One line per address: a line end inside one would split it.
    if (address.find_first_of("\r\n") != std::string::npos) return;
    std::printf("OPEN %s\n", address.c_str());
    std::fflush(stdout);
  };
  tavro::platform::WebKitWindow window(spec);
  std::string error;
  if (!window.create(&error)) {
    std::printf("ERROR %s\n", error.c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  return window.run();
}
