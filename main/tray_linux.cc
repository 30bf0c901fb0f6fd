// The tray on Linux. Where the session has a StatusNotifierWatcher (KDE,
// GNOME with its AppIndicator extension, Ubuntu, XFCE and LXQt panels...) the
// icon is a StatusNotifierItem (tray_sni_linux.h); while no host shows that
// item, a GTK 3 status icon (XEmbed system tray, shown by desktop panels and
// by tray hosts such as tint2 or trayer) stands in, with the same menu and
// notices. Both take their picture from memory.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "main/tray.h"
#include "main/tray_sni_linux.h"

extern char** environ;

// GtkStatusIcon is GTK 3's way to a system tray without an icon file; GTK
// marks it deprecated in favour of desktop-specific services.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace korvana::tray {
namespace {

GtkStatusIcon* g_icon = nullptr;
GtkWidget* g_menu = nullptr;
const MenuActions* g_actions = nullptr;
GtkWidget* g_notice = nullptr;  // the menu item of the latest notice, hidden until one

void on_configurar(GtkMenuItem*, gpointer) {
  if (g_actions && g_actions->open_settings) g_actions->open_settings();
}

void on_sair(GtkMenuItem*, gpointer) {
  if (g_actions && g_actions->exit_app) g_actions->exit_app();
}

void show_menu(GtkStatusIcon*, gpointer) { gtk_menu_popup_at_pointer(GTK_MENU(g_menu), nullptr); }

void show_menu_at(GtkStatusIcon*, guint, guint, gpointer) {
  gtk_menu_popup_at_pointer(GTK_MENU(g_menu), nullptr);
}

void free_pixels(guchar* pixels, gpointer) { delete[] pixels; }

GdkPixbuf* to_pixbuf(const Image& img) {
  auto* pixels = new guchar[img.rgb.size()];
  std::copy(img.rgb.begin(), img.rgb.end(), pixels);
  return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, FALSE, 8, img.width, img.height,
                                  img.width * 3, free_pixels, nullptr);
}

}  // namespace

bool run_tray(const MenuActions& actions) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_actions = &actions;

  g_menu = gtk_menu_new();
  GtkWidget* configurar = gtk_menu_item_new_with_label("Configurar");
  GtkWidget* sair = gtk_menu_item_new_with_label("Sair");
  g_signal_connect(configurar, "activate", G_CALLBACK(on_configurar), nullptr);
  g_signal_connect(sair, "activate", G_CALLBACK(on_sair), nullptr);
  g_notice = gtk_menu_item_new_with_label("");
  g_signal_connect(g_notice, "activate", G_CALLBACK(on_configurar), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), g_notice);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), configurar);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menu), sair);
  gtk_widget_show_all(g_menu);
  gtk_widget_hide(g_notice);

  GdkPixbuf* picture = to_pixbuf(create_icon());
  g_icon = gtk_status_icon_new_from_pixbuf(picture);
  g_object_unref(picture);
  gtk_status_icon_set_name(g_icon, kTrayName);
  gtk_status_icon_set_title(g_icon, kTrayTitle);
  gtk_status_icon_set_tooltip_text(g_icon, kTrayTitle);
  g_signal_connect(g_icon, "activate", G_CALLBACK(show_menu), nullptr);
  g_signal_connect(g_icon, "popup-menu", G_CALLBACK(show_menu_at), nullptr);
  // Hidden until the session bus tells whether a StatusNotifierItem is shown.
  gtk_status_icon_set_visible(g_icon, FALSE);
  sni::start(actions, [](bool shown) { gtk_status_icon_set_visible(g_icon, !shown); });

  gtk_main();
  return true;
}

void stop_tray() {
  sni::stop();
  if (g_icon) gtk_status_icon_set_visible(g_icon, FALSE);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void show_notice(const std::string& text) {
  auto* copy = new std::string(text);
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::string> t(static_cast<std::string*>(p));
        if (!g_icon || !g_notice) return G_SOURCE_REMOVE;
        gtk_menu_item_set_label(GTK_MENU_ITEM(g_notice), t->c_str());
        gtk_widget_show(g_notice);
        gtk_status_icon_set_tooltip_text(g_icon, (std::string(kTrayTitle) + "\n" + *t).c_str());
        sni::set_notice(*t);
        return G_SOURCE_REMOVE;
      },
      copy);
}

void open_url(const std::string& url) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;  // no opener: nothing to report
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace korvana::tray
