// A stand-in for a desktop's StatusNotifierWatcher (and, with
// --notifications, its notification service) on the session bus named by
// DBUS_SESSION_BUS_ADDRESS, for the tray tests. It writes one line per event
// to standard output:
//   ready                                  both names are owned
//   registered {sender} {service}          RegisterStatusNotifierItem
//   notify {replaces_id} {summary}\t{body} Notify (answered with ids 1, 2, ...)
// It says a StatusNotifierHost is registered; with --host-later, only after
// SIGUSR1, when it also sends StatusNotifierHostRegistered. Runs until killed.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The order of the interfaces counts: main registers interfaces[0] as the watcher and
// interfaces[1] as the notification service. GDBus also checks incoming calls against these
// signatures, so Call can unpack its arguments without checking their types.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.Notifications">
  <method name="Notify">
   <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
   <arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
   <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
 </interface>
</node>)xml";

// Every Notify takes a new id, even one that replaces an earlier notification.
guint32 g_next_id = 1;
// Cleared by --host-later and set again by HostArrives. The callbacks run on the main loop's
// thread, so these globals need no lock.
bool g_host = true;
// Names still to be acquired before "ready" may be printed.
int g_names_wanted = 0;

// The flush matters when stdout is a pipe: it is then fully buffered, and a test waiting for a
// line would not see it.
void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Serves both interfaces and tells the methods apart by name alone. Each branch answers the
// invocation exactly once; a call left unanswered would keep its sender waiting until its timeout.
void Call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
          const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    Print(std::string("registered ") + sender + " " + service);
    // A null value sends an empty reply, which fits a method without out arguments.
    g_dbus_method_invocation_return_value(inv, nullptr);
    // The null destination broadcasts the signal. It carries the service string just as the caller
    // gave it, without the sender.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  } else if (m == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    // Takes the first five of the eight arguments; actions, hints and timeout are ignored. The
    // "&s" strings are borrowed from params and must not be freed.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    Print("notify " + std::to_string(replaces) + " " + summary + "\t" + body);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", g_next_id++));
  } else if (m == "GetCapabilities") {
    // "^as" reads a string array up to its null pointer, so the list has to end with one.
    const gchar* caps[] = {"body", "body-markup", "actions", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(inv,
                                          g_variant_new("(ssss)", "stub", "korvana", "1", "1.2"));
  } else {
    // RegisterStatusNotifierHost and CloseNotification end up here: acknowledged, with no effect
    // and no line printed.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

GVariant* Get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
              GError**, gpointer) {
  const std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(g_host);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);  // RegisteredStatusNotifierItems: not kept
}

// With --notifications the count starts at 2, so the first name brings it to 1 silently and the
// second prints the line; otherwise the first name does.
void Acquired(GDBusConnection*, const gchar*, gpointer) {
  if (--g_names_wanted == 0) Print("ready");
}

// Also called when a name cannot be had at the start, for instance because another process owns
// it; the output then shows why "ready" does not come.
void Lost(GDBusConnection*, const gchar* name, gpointer) { Print(std::string("lost ") + name); }

}  // namespace

// GLib runs this from the main loop and not inside the signal handler, so D-Bus calls and stdio
// are allowed here. The flag is set before the signal goes out, so a client that reads the
// property in response gets true. It runs once, as the source is then removed.
gboolean HostArrives(gpointer bus) {
  g_host = true;
  g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(bus), nullptr,
                                "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierHostRegistered", nullptr, nullptr);
  Print("host");
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  bool notifications = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--notifications") == 0) notifications = true;
    if (std::strcmp(argv[i], "--host-later") == 0) g_host = false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // No setter is needed, as every property in the XML is read-only.
  static const GDBusInterfaceVTable vtable = {Call, Get, nullptr, {}};
  // Objects are registered before their names are requested, so a client that reacts to a name's
  // appearance finds the object in place.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  // The count is complete before the main loop runs, and Acquired is called only from that loop,
  // so "ready" cannot come after the first of two names.
  g_names_wanted = 1;
  if (notifications) {
    ++g_names_wanted;
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[1],
                                      &vtable, nullptr, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 Acquired, Lost, nullptr, nullptr);
  }
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               Acquired, Lost, nullptr, nullptr);
  // Without --host-later no handler is installed, and SIGUSR1 keeps its default action, which ends
  // the process.
  if (!g_host) g_unix_signal_add(SIGUSR1, HostArrives, bus);
  // Nothing quits this loop; the process lasts until a signal ends it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
