// Linux: the tray front end of platform/front_end.h, built as the module libtavro_tray.so
// (see front_end_linux.cpp). A StatusNotifierItem on the session bus (the protocol of
// KDE, GNOME's AppIndicator extension, XFCE and most panels), with its menu exported as
// com.canonical.dbusmenu. The item registers with org.kde.StatusNotifierWatcher, now and
// whenever a watcher appears later (a panel that restarts).
// Needs: GIO (GDBus) and a session bus.
#include <gio/gio.h>
#include <unistd.h>

#include <string>

#include "platform/front_end_module.h"
#include "platform/linux/glib_termination.h"

namespace tavro::platform {
namespace {

// Exports a tray item and its menu as two D-Bus objects and serves them from a GLib main loop. The
// exported entry point builds the tray and has it connect, register both objects, take a bus name
// and start watching for a tray host, before the caller runs the loop. Bus calls arrive in static
// callbacks that get the tray back through their user-data pointer and answer from a specification
// that does not change after construction. Menu clicks and quitting are queued as tasks on the
// same loop, so they run after the callback that asked for them.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The order of the interfaces matters: create() takes the first for the item and the second for
// the menu. GDBus checks incoming calls against these declarations before a handler runs, so the
// handlers unpack arguments without checking their types. A signature changed here must change in
// the handler's format string too.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
 </interface>
</node>)xml";

// Removing the source makes each task run once; GLib then calls delete_task to free it.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// The source's destroy notification: it frees the task even when the source goes away without
// having run.
void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Thread contract: MainLoop's. D-Bus calls and menu actions run on the GLib main loop,
// that is on the thread that runs run().
class SniTray final : public MainLoop {
 public:
  explicit SniTray(const TraySpec& spec) : spec_(spec) {}
  // The icon goes first because taking it down needs the connection. The null checks let this
  // clean up after a create() that stopped halfway.
  ~SniTray() override {
    remove_icon();
    if (loop_) g_main_loop_unref(loop_);
    if (node_) g_dbus_node_info_unref(node_);
    if (bus_) g_object_unref(bus_);
  }
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // Each step stores its result in a member, so after a failure the destructor undoes just what
  // was reached. The callbacks keep a plain pointer to this object, which must therefore stay at
  // its address while they are registered.
  bool create(std::string* error) {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) return fail(err, "no session bus", error);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!node_) return fail(err, "bad interface description", error);
    // The null entry is the property setter: every property is declared read-only.
    static const GDBusInterfaceVTable item_vtable = {on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {on_menu_call, on_menu_property, nullptr, {}};
    // Registration returns 0 on failure, so 0 in an id means nothing to unregister; remove_icon()
    // relies on that.
    item_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0],
                                                 &item_vtable, this, nullptr, &err);
    if (!item_id_) return fail(err, "cannot export the item", error);
    menu_id_ = g_dbus_connection_register_object(bus_, kMenuPath, node_->interfaces[1],
                                                 &menu_vtable, this, nullptr, &err);
    if (!menu_id_) return fail(err, "cannot export the menu", error);
    // Process 4242 asks for org.kde.StatusNotifierItem-4242-1, so two running processes do not ask
    // for the same name.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // Owned before the watcher hears of it, so that it finds the name taken.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) return fail(err, "cannot own the item's bus name", error);
    g_variant_unref(reply);
    owns_name_ = true;
    // Registers now when a watcher runs, and again each time one appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               on_watcher_appeared, on_watcher_gone, this, nullptr);
    // Must exist before termination is watched, since the task that quit() queues uses it.
    loop_ = g_main_loop_new(nullptr, FALSE);
    watch_termination([this] { quit(0); });
    return true;
  }

  // Blocks until quit()'s task stops the loop, then returns the code that task stored.
  int run() override {
    g_main_loop_run(loop_);
    return exit_code_;
  }

  // GLib carries only a pointer, so the task moves to the heap and delete_task frees it. May be
  // called from another thread; the task still runs on the loop's thread. Default priority keeps
  // it from waiting until the loop is otherwise idle.
  void post(std::function<void()> task) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                    delete_task);
  }

  // Does its work in a queued task, so a call made before run() still takes effect once the loop
  // starts; stopping a loop that is not yet running would be lost. The code is stored before the
  // loop stops, because run() reads it right after.
  void quit(int exit_code) override {
    post([this, exit_code] {
      exit_code_ = exit_code;
      remove_icon();
      g_main_loop_quit(loop_);
    });
  }

 private:
  // Consumes err, which may be null, and returns false so that a caller can report and leave in
  // one statement. The error pointer must not be null; tavro_open_tray passes a local string for
  // that reason.
  static bool fail(GError* err, const char* what, std::string* error) {
    *error = std::string(what) + (err ? std::string(": ") + err->message : std::string());
    if (err) g_error_free(err);
    return false;
  }

  // Takes the item off the bus; the watcher sees its name vanish and the panel drops it.
  void remove_icon() {
    // No connection means create() failed at its first step. Otherwise this can run twice, from
    // quit() and from the destructor; the cleared flag and ids leave only the flush for the second
    // pass.
    if (!bus_) return;
    // Stops watching first, so a host that appears during the teardown does not get the item
    // registered again.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owns_name_) {
      // With no callback, nothing waits for the reply.
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      owns_name_ = false;
    }
    if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
    if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
    watch_id_ = item_id_ = menu_id_ = 0;
    // Blocks until the queued release is written out; otherwise the process could end with it
    // still unsent.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // Runs for each watcher that appears, including one already there at start. The call goes to
  // owner, the unique name of that very instance, and its outcome arrives in on_registered.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                  gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self_ptr) {
    // The finish call sets err exactly when it returns no reply, so the message below can be read
    // without a check.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    static_cast<SniTray*>(self_ptr)->unseen(std::string("the tray host refused the icon: ") +
                                            err->message);
    g_error_free(err);
  }

  // Also called at start when no watcher runs.
  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer self_ptr) {
    static_cast<SniTray*>(self_ptr)->unseen(
        "no tray host (StatusNotifierWatcher) on the session bus");
  }

  // Both a refused registration and an absent host end here, on the loop's thread. It can happen
  // repeatedly, once for each time the host vanishes, so the handler must stand repeated calls.
  void unseen(const std::string& why) {
    if (spec_.on_unseen) spec_.on_unseen(why);
  }

  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // Widened before multiplying, so the product is not computed in int. A 22 pixel icon needs 484
    // pixels, which become 1936 bytes.
    const size_t n = static_cast<size_t>(spec_.icon_size) * spec_.icon_size;
    // A size that is not positive or does not match the pixel count gives an empty list instead of
    // a malformed picture.
    if (spec_.icon_size > 0 && spec_.icon_argb.size() == n) {
      std::string bytes;  // ARGB32 in network byte order
      bytes.reserve(n * 4);
      for (uint32_t p : spec_.icon_argb) {
        // Shifting from the top byte down gives the same order on any machine: 0x80FF0000 is
        // written as 80 FF 00 00.
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(p >> shift);
      }
      // Copies the bytes, so the local string may go. The builder takes over the new value's
      // floating reference.
      GVariant* data =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", spec_.icon_size, spec_.icon_size, data);
    }
    return g_variant_builder_end(&list);
  }

  // An empty array has no element to infer a type from, so the type is given.
  static GVariant* empty_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  // Returns a new value for each read. IconName falls through to the empty string at the end,
  // which leaves IconPixmap as the only source of the picture.
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->spec_.name.c_str());
    if (p == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") {
      // The fields are icon name, pictures, title and text; only the title is filled.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->spec_.tooltip.c_str(), "");
    }
    // Tells the host that the item offers just a menu, in keeping with on_item_call, which ignores
    // activation.
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names
  }

  // One handler serves all the item's methods: none declares an output, so an empty reply fits
  // each. The reply is still needed, or the caller would wait until its time-out.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* call, gpointer) {
    // A plain click or scroll does nothing: the menu is the only way in.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError**, gpointer) {
    const std::string p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // A null array with length 0 makes an empty string list, as the declared type "as" requires.
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Menu entry ids: 0 is the root, the tray's item i is i + 1.
  bool is_item(int id) const { return id >= 1 && id <= static_cast<int>(spec_.items.size()); }

  // The id must be 0 or pass is_item(), as it indexes the items unchecked: id 1 reads items[0].
  // Callers test it first. The result is a floating value that the enclosing container takes over.
  GVariant* entry_properties(int id) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      g_variant_builder_add(&props, "{sv}", "label",
                            g_variant_new_string(spec_.items[id - 1].label.c_str()));
      g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds one entry and, for the root, its children. A depth of 0 means the entry alone and -1
  // means no limit, so anything but 0 descends. With two items and depth 1, the root holds entries
  // 1 and 2, each built with depth 0. Items have no children, so the recursion ends there even
  // when -1 has become -2.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (int i = 1; i <= static_cast<int>(spec_.items.size()); ++i) {
        g_variant_builder_add(&children, "v", layout(i, depth - 1));
      }
    }
    return g_variant_new("(i@a{sv}@av)", id, entry_properties(id),
                         g_variant_builder_end(&children));
  }

  // The id must have passed is_item().
  void select(int id) {
    // After the reply has gone: the action may end the process.
    TrayItem item = spec_.items[id - 1];
    // The task holds its own copy of the item and so does not depend on this object when it runs.
    // An item without an action does nothing.
    post([item] {
      if (item.on_select) item.on_select();
    });
  }

  // Each path answers the call exactly once, and answering gives up the invocation. The strings
  // borrowed from args belong to it, so whatever is needed from them must be worked out before the
  // reply.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                           gpointer self_ptr) {
    auto* self = static_cast<SniTray*>(self_ptr);
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The null skips the list of wanted property names; the layout carries the full set.
      g_variant_get(args, "(ii@as)", &parent, &depth, nullptr);
      if (parent != 0 && !self->is_item(parent)) return unknown(call, parent);
      // The revision stays 1 because the menu is fixed once built. A menu that could change would
      // need a rising revision and a LayoutUpdated signal, or hosts would keep showing the old
      // one.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(args, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the answer and do not fail the whole request.
        if (id == 0 || self->is_item(id)) {
          g_variant_builder_add(&out, "(i@a{sv})", id, self->entry_properties(id));
        }
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(args, "(i&s)", &id, &name);
      GVariant* props = (id == 0 || self->is_item(id)) ? self->entry_properties(id) : nullptr;
      // Null when the entry lacks that property, such as "label" on the root. A value found has
      // its own reference and outlives props.
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // props is still floating and no container takes it, so it is claimed here and then
      // released.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      // An unknown entry and an unknown property name get the same error, which names the id.
      if (!value) return unknown(call, id);
      g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
      // The reply holds its own reference; this drops the one from the lookup.
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
      // Decided before the reply because event points into args. Other events, such as "hovered",
      // are acknowledged and have no effect.
      const bool clicked = std::string(event) == "clicked" && self->is_item(id);
      g_dbus_method_invocation_return_value(call, nullptr);
      if (clicked) self->select(id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(args, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event;
      GVariant* data;
      guint32 stamp;
      // Clicks are collected first, so the one reply for the whole group goes out before any
      // action is queued.
      std::vector<int> clicked;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
        // An id that is not an item goes back in the error list, while the other events of the
        // group still count.
        if (!self->is_item(id))
          g_variant_builder_add(&errors, "i", id);
        else if (std::string(event) == "clicked")
          clicked.push_back(id);
        // Each step of the iteration hands out a new reference to data, even though it is not
        // used.
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Queued in the order received, so the actions run in that order.
      for (int c : clicked) self->select(c);
    } else if (m == "AboutToShow") {
      // False tells the host that the layout it already has is still valid.
      g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else {  // AboutToShowGroup
      // Reached only for AboutToShowGroup, since GDBus rejects undeclared methods. Both lists are
      // empty: no updates and no errors.
      g_dbus_method_invocation_return_value(
          call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
  }

  // This is the call's reply, so a caller must return without answering again.
  static void unknown(GDBusMethodInvocation* call, int id) {
    g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error.UnknownId",
                                               ("no menu entry " + std::to_string(id)).c_str());
  }

  // A copy, read for icon, texts and menu as long as the tray lives.
  TraySpec spec_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::string bus_name_;
  // Zero means not registered or not watching.
  guint item_id_ = 0, menu_id_ = 0, watch_id_ = 0;
  bool owns_name_ = false;
  // Written by quit()'s task and read by run() after the loop ends, both on the loop's thread, so
  // it needs no lock.
  int exit_code_ = 0;
};

}  // namespace
}  // namespace tavro::platform

// C linkage and default visibility keep the symbol findable under this plain name when the module
// is loaded. The caller owns the returned object; null means failure, with the reason in error if
// one was passed.
extern "C" __attribute__((visibility("default"))) tavro::platform::MainLoop* tavro_open_tray(
    const tavro::platform::TraySpec& spec, std::string* error) {
  auto tray = std::make_unique<tavro::platform::SniTray>(spec);
  std::string why;
  // On failure the unique_ptr destroys the half-built tray, which takes back whatever was already
  // exported.
  if (!tray->create(&why)) {
    if (error) *error = why;
    return nullptr;
  }
  return tray.release();
}
