// The tray icon of the real agent as a StatusNotifierItem, on a private X
// server and session bus where a stand-in StatusNotifierWatcher runs
// (sni_watcher_stub, also a notification service): the agent registers its
// item, the item's properties and its com.canonical.dbusmenu menu read over
// D-Bus are the icon's, notices reach the notification service, the tooltip
// and the menu, "Configurar" opens the home page and "Sair" ends the agent
// with status 0. When the watcher goes the XEmbed icon takes the item's place
// in the tray, and gives it back when a watcher comes again; it also stands
// in while a watcher has no host to show the item.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/agent/child_process.h"
#include "tests/agent/loopback_socket.h"
#include "tests/agent/tray_testing.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool visible = true;
};

// Where the agent's item is, as told to the watcher.
struct Item {
  std::string sender;   // the unique name that registered it
  std::string service;  // what it registered
  std::string bus_name, path;
};

// A GET from a page of `origin` that the agent has not authorized: it is
// refused, and the agent tells the tray. Returns the answer's status line.
std::string RequestFrom(const std::string& origin) {
  const int fd = ConnectLoopback(kAgentPort, 10);
  if (fd < 0) return "";
  std::string req = "GET /identity HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nOrigin: " + origin +
                    "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class TraySniTest : public TrayDesktop {
 protected:
  void SetUp() override {
    TrayDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(conn_, nullptr) << error->message;
  }
  void TearDown() override {
    if (conn_) g_object_unref(conn_);
  }

  // Starts the stand-in watcher, its output in `log`, and waits until it owns its names.
  std::unique_ptr<ChildProcess> StartWatcher(const std::string& log, bool notifications,
                                             bool host_later = false) {
    ChildOptions o;
    o.set_env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    o.stdout_path = log;
    o.stderr_path = log + ".err";
    std::vector<std::string> argv = {BinaryPath("tests/agent/sni_watcher_stub")};
    if (notifications) argv.push_back("--notifications");
    if (host_later) argv.push_back("--host-later");
    auto w = std::make_unique<ChildProcess>(argv, o);
    EXPECT_TRUE(Eventually([&] { return !Lines(log, "ready").empty(); }, 20))
        << "the watcher did not start: " << ReadFile(log + ".err");
    return w;
  }

  // The lines of `log` that start with `prefix` and a space, without them.
  static std::vector<std::string> Lines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);)
      if (line == prefix || line.rfind(prefix + " ", 0) == 0)
        out.push_back(line.size() > prefix.size() ? line.substr(prefix.size() + 1) : "");
    return out;
  }

  // Waits for the `n`th registration in `log` and tells where that item is.
  Item WaitForItem(const std::string& log, size_t n = 1) {
    Item item;
    if (!Eventually([&] { return Lines(log, "registered").size() >= n; }, 30)) return item;
    std::istringstream in(Lines(log, "registered")[n - 1]);
    in >> item.sender >> item.service;
    // A service is a bus name (its item at /StatusNotifierItem) or the
    // sender's object path.
    const bool is_path = item.service.rfind('/', 0) == 0;
    item.bus_name = is_path ? item.sender : item.service;
    item.path = is_path ? item.service : "/StatusNotifierItem";
    return item;
  }

  // Calls a method; the reply (to unref), or nullptr with the reason in *why.
  GVariant* Call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* params, const char* reply_type,
                 std::string* why = nullptr) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params,
                                    reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
    if (!reply && why) *why = error->message;
    g_clear_error(&error);
    return reply;
  }

  // The value of a property (to unref), or nullptr.
  GVariant* Property(const Item& item, const char* name) {
    GVariant* reply = Call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string StringProperty(const Item& item, const char* name) {
    GVariant* v = Property(item, name);
    if (!v) return "<none>";
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "<" + std::string(g_variant_get_type_string(v)) + ">";
    g_variant_unref(v);
    return s;
  }

  // The top-level entries of the item's menu.
  std::vector<MenuEntry> Menu(const Item& item, const std::string& menu_path) {
    std::vector<MenuEntry> out;
    GVariant* reply =
        Call(item.bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
      gboolean visible = TRUE;
      g_variant_lookup(props, "visible", "b", &visible);
      e.visible = visible;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // Clicks the visible entry labelled `label`, as a host does when it is chosen.
  bool Click(const Item& item, const std::string& menu_path, const std::string& label) {
    for (const MenuEntry& e : Menu(item, menu_path)) {
      if (e.label != label || !e.visible) continue;
      GVariant* reply =
          Call(item.bus_name, menu_path, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (reply) g_variant_unref(reply);  // "Sair" may end the agent before it answers
      return true;
    }
    return false;
  }

  std::string NameOwner(const std::string& name) {
    GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply) return "";
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string s = owner;
    g_variant_unref(reply);
    return s;
  }

  GDBusConnection* conn_ = nullptr;
};

TEST_F(TraySniTest, RegistersAnItemWithTheIconTheMenuAndTheNotices) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kAgentPort)) << "something else listens on port " << kAgentPort;
  const std::string log = dir_ / "watcher.log";
  auto watcher = StartWatcher(log, /*notifications=*/true);
  auto agent = StartAgent();
  Item item = WaitForItem(log);
  ASSERT_FALSE(item.service.empty())
      << "no item registered\nagent: " << ReadFile(dir_ / "station/agent.err");
  EXPECT_EQ(item.service, "org.kde.StatusNotifierItem-" + std::to_string(agent->pid()) + "-1");
  EXPECT_EQ(NameOwner(item.bus_name), item.sender);

  EXPECT_EQ(StringProperty(item, "Title"), "Korvana (Ativo)");
  EXPECT_EQ(StringProperty(item, "Id"), "Korvana");
  EXPECT_EQ(StringProperty(item, "Status"), "Active");
  EXPECT_EQ(StringProperty(item, "Category"), "ApplicationStatus");
  const std::string menu_path = StringProperty(item, "Menu");
  EXPECT_EQ(menu_path, "/MenuBar");

  // The picture as pixels: 64 x 64 ARGB in network byte order, purple
  // corners and a white centre.
  GVariant* pixmaps = Property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize size = 0;
  const auto* px = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  ASSERT_EQ(size, 64u * 64u * 4u);
  auto argb = [&](int x, int y) {
    const unsigned char* p = px + (y * 64 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::vector<int> purple{255, 75, 0, 130}, white{255, 255, 255, 255};
  EXPECT_EQ(argb(0, 0), purple);
  EXPECT_EQ(argb(63, 63), purple);
  EXPECT_EQ(argb(32, 32), white);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The menu: the notice entry hidden until a notice, then "Configurar", "Sair".
  std::vector<MenuEntry> menu = Menu(item, menu_path);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_FALSE(menu[0].visible);
  EXPECT_EQ(menu[1].label, "Configurar");
  EXPECT_TRUE(menu[1].visible);
  EXPECT_EQ(menu[2].label, "Sair");
  EXPECT_TRUE(menu[2].visible);

  // While the item is shown no XEmbed icon stands in the tray.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(EmbeddedIcon(display()), 0u);

  // A notice: a desktop notification, the tooltip and the menu's first entry;
  // the next one replaces it.
  ASSERT_TRUE(WaitForPort(kAgentPort, 20));
  EXPECT_EQ(RequestFrom("https://loja.example.com"), "HTTP/1.1 403 Forbidden");
  const std::string text =
      "Pedido de acesso de https://loja.example.com: abra Configurar para autorizar";
  ASSERT_TRUE(Eventually([&] { return !Lines(log, "notify").empty(); }, 20)) << ReadFile(log);
  EXPECT_EQ(Lines(log, "notify")[0], "0 Korvana\t" + text);
  GVariant* tip = Property(item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar *tip_title = nullptr, *tip_text = nullptr;
  g_variant_get_child(tip, 2, "&s", &tip_title);
  g_variant_get_child(tip, 3, "&s", &tip_text);
  EXPECT_STREQ(tip_title, "Korvana (Ativo)");
  EXPECT_EQ(std::string(tip_text), text);
  g_variant_unref(tip);
  menu = Menu(item, menu_path);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_TRUE(menu[0].visible);
  EXPECT_EQ(menu[0].label, text);

  EXPECT_EQ(RequestFrom("https://caixa2.example.com"), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(Eventually([&] { return Lines(log, "notify").size() >= 2; }, 20)) << ReadFile(log);
  EXPECT_EQ(Lines(log, "notify")[1],
            "1 Korvana\tPedido de acesso de https://caixa2.example.com: abra Configurar para "
            "autorizar");
  EXPECT_TRUE(Eventually(
      [&] {
        auto m = Menu(item, menu_path);
        return !m.empty() && m[0].label.find("caixa2") != std::string::npos;
      },
      10));

  // "Configurar" opens the home page; "Sair" ends the agent with status 0.
  ASSERT_TRUE(Click(item, menu_path, "Configurar"));
  ASSERT_TRUE(WaitForFile(dir_ / "opened", 20)) << "xdg-open was not run";
  EXPECT_EQ(Opened(), "http://localhost:4321\n");
  EXPECT_TRUE(agent->running());
  ASSERT_TRUE(Click(item, menu_path, "Sair"));
  EXPECT_EQ(agent->Wait(20), 0) << ReadFile(dir_ / "station/agent.err");
}

TEST_F(TraySniTest, TheXEmbedIconStandsInWhileNoWatcherIsOnTheBus) {
  auto agent = StartAgent();
  ASSERT_NE(WaitForIcon(display(), 30), 0u)
      << "no XEmbed icon without a watcher\nagent: " << ReadFile(dir_ / "station/agent.err");

  // A watcher comes: the agent registers its item and leaves the tray.
  auto watcher = StartWatcher(dir_ / "watcher1.log", false);
  Item item = WaitForItem(dir_ / "watcher1.log");
  ASSERT_FALSE(item.service.empty()) << ReadFile(dir_ / "station/agent.err");
  EXPECT_TRUE(Eventually([&] { return EmbeddedIcon(display()) == 0; }, 20));

  // It goes: the XEmbed icon is back.
  watcher->Signal(SIGTERM);
  watcher->Wait(10);
  EXPECT_NE(WaitForIcon(display(), 20), 0u) << "the XEmbed icon did not come back";

  // Another comes: the item is registered with it too.
  watcher = StartWatcher(dir_ / "watcher2.log", false);
  item = WaitForItem(dir_ / "watcher2.log");
  ASSERT_FALSE(item.service.empty()) << ReadFile(dir_ / "station/agent.err");
  EXPECT_TRUE(Eventually([&] { return EmbeddedIcon(display()) == 0; }, 20));
  ASSERT_TRUE(Click(item, StringProperty(item, "Menu"), "Sair"));
  EXPECT_EQ(agent->Wait(20), 0) << ReadFile(dir_ / "station/agent.err");
}

TEST_F(TraySniTest, TheXEmbedIconStaysUntilAHostShowsTheItem) {
  const std::string log = dir_ / "watcher.log";
  auto watcher = StartWatcher(log, false, /*host_later=*/true);
  auto agent = StartAgent();
  Item item = WaitForItem(log);
  ASSERT_FALSE(item.service.empty()) << ReadFile(dir_ / "station/agent.err");
  // Registered, but nothing shows the item yet: the XEmbed icon is there.
  EXPECT_NE(WaitForIcon(display(), 30), 0u) << ReadFile(dir_ / "station/agent.err");
  watcher->Signal(SIGUSR1);
  ASSERT_TRUE(Eventually([&] { return !Lines(log, "host").empty(); }, 20));
  EXPECT_TRUE(Eventually([&] { return EmbeddedIcon(display()) == 0; }, 20));
  ASSERT_TRUE(Click(item, StringProperty(item, "Menu"), "Sair"));
  EXPECT_EQ(agent->Wait(20), 0) << ReadFile(dir_ / "station/agent.err");
}

}  // namespace
}  // namespace korvana::testing
