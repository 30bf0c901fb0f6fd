// The StatusNotifierItem of the tray, over GIO's GDBus, with its menu served
// by libdbusmenu-glib.
#include "main/tray_sni_linux.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace korvana::tray::sni {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The Menu property hands this path to hosts and build_menu() serves the menu there, so both must
// use the same value.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 10000;

// Parsed in on_bus(), which looks the interface up by kItemInterface. The property names and types
// here must agree with what get_property() returns; none is writable, so the vtable needs no
// setter.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
  <method name="SecondaryActivate">
   <arg type="i" direction="in"/><arg type="i" direction="in"/>
  </method>
  <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg type="s"/></signal>
 </interface>
</node>)xml";

// Shared by the D-Bus callbacks below, which run from the main loop and find everything here
// instead of in their user data.
struct State {
  const MenuActions* actions = nullptr;
  ShownListener on_shown;
  GDBusConnection* bus = nullptr;
  std::string bus_name;  // org.kde.StatusNotifierItem-{pid}-1
  guint own_id = 0;
  // Nonzero only while the item is exported; set_notice() also takes it as the sign that the menu
  // exists.
  guint object_id = 0;
  guint watch_id = 0;
  GVariant* pixmap = nullptr;  // the icon as a(iiay), built once
  DbusmenuServer* menu = nullptr;
  DbusmenuMenuitem* notice_item = nullptr;
  // Kept even before the bus is ready, so that on_bus() can replay it and ToolTip can return it.
  std::string notice;
  guint32 notification_id = 0;  // the desktop notification of the latest notice
  // Counts the watchers seen; a reply or signal about an older one is dropped.
  unsigned watcher_turn = 0;
  bool registered = false;  // with the current watcher
  // Empty until the first verdict on whether a host shows the item.
  std::optional<bool> shown;
};

State& state() {
  static State* s = new State;  // main thread only; lives until the process ends
  return *s;
}

void set_shown(bool shown) {
  State& s = state();
  // An empty optional equals neither true nor false, so even a first verdict of false gets through
  // and lets the listener reveal the GTK icon. Repeated verdicts stop here.
  if (s.shown == shown) return;
  s.shown = shown;
  spdlog::info(shown ? "Ícone na bandeja: StatusNotifierItem exibido pela área de notificação"
                     : "Ícone na bandeja: ícone de bandeja do sistema (XEmbed)");
  if (s.on_shown) s.on_shown(shown);
}

void run_action(const std::function<void()>& action) {
  if (action) action();
}

// The picture as StatusNotifierItem pixels: ARGB, 32 bits per pixel, in
// network byte order.
GVariant* pixmaps(const Image& img) {
  std::vector<unsigned char> argb(static_cast<size_t>(img.width) * img.height * 4);
  for (size_t i = 0; i < argb.size() / 4; ++i) {
    // Writing the bytes one by one as A, R, G, B gives network order on any machine: (75, 0, 130)
    // becomes 255, 75, 0, 130. Alpha 255 makes each pixel opaque.
    argb[i * 4] = 255;
    argb[i * 4 + 1] = img.rgb[i * 3];
    argb[i * 4 + 2] = img.rgb[i * 3 + 1];
    argb[i * 4 + 3] = img.rgb[i * 3 + 2];
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // The fixed array copies the bytes, so argb may go away when the function returns.
  g_variant_builder_add(
      &b, "(ii@ay)", img.width, img.height,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  // Sinking the floating reference gives the caller one of its own, which State keeps.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// An empty array has no element to infer a type from, so the element type is spelled out. The
// result is floating, and its receiver takes it over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                      GError** error, gpointer) {
  const State& s = state();
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kTrayName);
  if (p == "Title") return g_variant_new_string(kTrayTitle);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // GDBus releases the value it gets from here; the extra reference keeps the one in State alive
  // for the next read.
  if (p == "IconPixmap") return g_variant_ref(s.pixmap);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" ||
      p == "AttentionIconName" || p == "AttentionMovieName")
    return g_variant_new_string("");
  // The fields are icon name, icon pixels, title and text. The latest notice is the text, empty
  // until there is one.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), kTrayTitle, s.notice.c_str());
  if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
  return nullptr;
}

// Hosts show the menu themselves (ItemIsMenu); one that activates the item
// instead opens the settings, the menu's first action.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // Each call is answered with an empty reply before any action runs, so the caller does not wait
  // for it. Methods other than Activate get the reply and nothing else.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string(method) == "Activate") run_action(state().actions->open_settings);
}

// The user data is the address of a std::function inside the caller's MenuActions, so that object
// must outlive the menu; main() keeps it static.
void on_menu_item(DbusmenuMenuitem*, guint, gpointer action) {
  run_action(*static_cast<const std::function<void()>*>(action));
}

// Returns a borrowed pointer, valid as long as the root holds the item.
DbusmenuMenuitem* add_item(DbusmenuMenuitem* root, const char* label,
                          const std::function<void()>* action) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item),
                   const_cast<std::function<void()>*>(action));
  dbusmenu_menuitem_child_append(root, item);
  g_object_unref(item);  // the root holds it
  return item;
}

void build_menu() {
  State& s = state();
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  // The notice item comes first and stays hidden until set_notice() gives it a label; choosing it
  // opens the settings, like "Configurar".
  s.notice_item = add_item(root, "", &s.actions->open_settings);
  dbusmenu_menuitem_property_set_bool(s.notice_item, DBUSMENU_MENUITEM_PROP_VISIBLE, FALSE);
  add_item(root, "Configurar", &s.actions->open_settings);
  add_item(root, "Sair", &s.actions->exit_app);
  s.menu = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(s.menu, root);
  g_object_unref(root);
}

void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, gpointer) {
  // Before the watcher has accepted the item a new host proves nothing; on_registered() asks about
  // hosts once it has.
  if (state().registered) set_shown(true);
}

void on_host_queried(GObject* bus, GAsyncResult* res, gpointer turn) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
  // If the watcher restarts during turn 1, its vanishing makes the turn 2 and its return 3, so the
  // late reply for 1 is freed and ignored.
  if (GPOINTER_TO_UINT(turn) != state().watcher_turn) {
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  // A watcher that cannot tell is taken at its word that something shows the item.
  bool host = true;
  // A failed call or a value that is not a boolean leaves host true.
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  // Without a host nothing shows the item: the XEmbed icon stays until one
  // registers (on_host_registered).
  set_shown(host);
}

void on_registered(GObject* bus, GAsyncResult* res, gpointer turn) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
  State& s = state();
  if (GPOINTER_TO_UINT(turn) != s.watcher_turn) {
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  // The item stays unregistered, so a later host signal cannot hide the XEmbed icon.
  if (!reply) {
    spdlog::warn("O StatusNotifierWatcher recusou o ícone da bandeja: {}", error->message);
    g_clear_error(&error);
    set_shown(false);
    return;
  }
  g_variant_unref(reply);
  // Set before the query goes out, so that a host registering while the reply is pending is not
  // missed.
  s.registered = true;
  g_dbus_connection_call(
      s.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, on_host_queried, turn);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  State& s = state();
  ++s.watcher_turn;
  s.registered = false;
  // The turn travels with the call and on to the host query, tying both replies to this watcher.
  // The flag keeps the call from launching a watcher that has just left.
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", s.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                         on_registered, GUINT_TO_POINTER(s.watcher_turn));
}

// GDBus also calls this when no watcher is running at the time the watch begins, which is how the
// XEmbed icon appears on such desktops.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  State& s = state();
  ++s.watcher_turn;
  s.registered = false;
  set_shown(false);
}

void on_notification_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer) {
  guint32 id = 0;
  const gchar* action = nullptr;
  g_variant_get(params, "(u&s)", &id, &action);
  // The signal also reports actions on other programs' notifications, so only the id of our latest
  // one counts; 0 means none was shown yet.
  if (id != 0 && id == state().notification_id && std::string(action) == "default")
    run_action(state().actions->open_settings);
}

void on_notified(GObject* bus, GAsyncResult* res, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &error);
  if (reply) {
    // The next notify() passes this id back, so a new notice replaces the old notification instead
    // of piling up.
    g_variant_get(reply, "(u)", &state().notification_id);
    g_variant_unref(reply);
  }
  g_clear_error(&error);  // no notification service: the tooltip and the menu keep the notice
}

void notify(const std::string& text) {
  State& s = state();
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are listed as pairs of key and label; "default" is the key on_notification_action()
  // waits for.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Configurar");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notification bodies are markup on most desktops.
  gchar* body = g_markup_escape_text(text.c_str(), -1);
  g_dbus_connection_call(s.bus, kNotifications, kNotificationsPath, kNotifications, "Notify",
                         g_variant_new("(susssasa{sv}i)", kTrayName, s.notification_id, "",
                                       kTrayName, body, &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                         on_notified, nullptr);
  // The message already holds its own copy of the text.
  g_free(body);
}

void on_bus(GObject*, GAsyncResult* res, gpointer) {
  State& s = state();
  GError* error = nullptr;
  s.bus = g_bus_get_finish(res, &error);
  if (!s.bus) {
    spdlog::info("Sem barramento D-Bus da sessão ({}): ícone na bandeja só por XEmbed",
                 error ? error->message : "");
    g_clear_error(&error);
    set_shown(false);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
  s.object_id = g_dbus_connection_register_object(
      s.bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable, nullptr,
      nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!s.object_id) {
    spdlog::warn("O ícone não pôde ser publicado no D-Bus: {}", error->message);
    g_clear_error(&error);
    set_shown(false);
    return;
  }
  // The object and its menu exist before the name is owned and the watcher watched, so a host that
  // hears of the item can read it at once.
  build_menu();
  s.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  s.own_id = g_bus_own_name_on_connection(s.bus, s.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(s.bus, kWatcherName, kWatcherName,
                                     "StatusNotifierHostRegistered", kWatcherPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(s.bus, kNotifications, kNotifications, "ActionInvoked",
                                     kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_notification_action, nullptr, nullptr);
  // Comes last because its callbacks register bus_name and rely on the host subscription being in
  // place.
  s.watch_id =
      g_bus_watch_name_on_connection(s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
  // Replays a notice that came before the bus did. No verdict exists yet, so it reaches the menu
  // and tooltip but raises no desktop notification.
  if (!s.notice.empty()) set_notice(s.notice);
}

}  // namespace

// Returns at once; the verdict reaches on_shown later, from the main loop. Only the address of
// actions is kept, so it must stay valid.
void start(const MenuActions& actions, ShownListener on_shown) {
  State& s = state();
  s.actions = &actions;
  s.on_shown = std::move(on_shown);
  // Built before the bus is requested, since get_property() needs it as soon as the item is
  // exported.
  s.pixmap = pixmaps(create_icon());
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

void set_notice(const std::string& text) {
  State& s = state();
  s.notice = text;
  // Without an exported item the text is only stored.
  if (!s.bus || !s.object_id) return;
  // Labels of dbusmenu items mark a mnemonic with "_"; the notice has none.
  std::string label;
  // Doubling makes the underscore literal: "loja_1" becomes "loja__1".
  for (char c : text) label += c == '_' ? std::string("__") : std::string(1, c);
  dbusmenu_menuitem_property_set(s.notice_item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
  dbusmenu_menuitem_property_set_bool(s.notice_item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
  // The signal carries no text; hosts respond by reading ToolTip again, so s.notice has to be
  // updated first.
  g_dbus_connection_emit_signal(s.bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                nullptr);
  // While the XEmbed icon stands in, or before any verdict, there is no desktop notification.
  if (s.shown.value_or(false)) notify(text);
}

void stop() {
  State& s = state();
  if (!s.bus) return;
  if (s.watch_id) g_bus_unwatch_name(s.watch_id);
  if (s.own_id) g_bus_unown_name(s.own_id);
  if (s.object_id) g_dbus_connection_unregister_object(s.bus, s.object_id);
  // Zeroed ids make a second stop() skip the releases and turn later notices into plain storage.
  s.watch_id = s.own_id = s.object_id = 0;
  // exit_app() ends the process right after this with std::_Exit(), so messages still queued must
  // go out now.
  g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
}

}  // namespace korvana::tray::sni
