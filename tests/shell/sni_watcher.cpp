// A StatusNotifierWatcher for the tray tests: owns org.kde.StatusNotifierWatcher on the
// session bus named by DBUS_SESSION_BUS_ADDRESS and reports on standard output, one line
// each: "READY" once it owns the name, "REGISTERED <sender> <service>" for each item, and
// "VANISHED <service>" when a registered item's name leaves the bus.
// With --refuse it answers every registration with an error, as a broken panel would.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>)xml";

bool refuse = false;
std::vector<std::string> items;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_vanished(GDBusConnection*, const gchar* name, gpointer) {
  say(std::string("VANISHED ") + name);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* args, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") != 0) {
    g_dbus_method_invocation_return_value(call, nullptr);
    return;
  }
  if (refuse) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "no");
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(args, "(&s)", &service);
  const std::string name = service[0] == '/' ? sender : service;
  items.push_back(name);
  say(std::string("REGISTERED ") + sender + " " + service);
  g_bus_watch_name_on_connection(bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                 on_vanished, nullptr, nullptr);
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError**, gpointer) {
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) refuse = refuse || std::strcmp(argv[i], "--refuse") == 0;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("READY"); },
      [](GDBusConnection*, const gchar*, gpointer) { say("LOST"); }, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
