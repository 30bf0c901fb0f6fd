// The tray as a StatusNotifierItem on the D-Bus session bus: the icon of the
// desktops that show no XEmbed tray (GNOME with its AppIndicator extension,
// Ubuntu, KDE Plasma, XFCE's and LXQt's status notifier panels...).
//
// The item (object /StatusNotifierItem under the bus name
// "org.kde.StatusNotifierItem-{pid}-1") carries the icon's picture as pixels,
// its title, its tooltip and its menu, served as com.canonical.dbusmenu at
// /MenuBar: the latest notice (hidden until one), "Configurar", "Sair".
// It is offered to the session's StatusNotifierWatcher whenever one is on the
// bus, again when another takes its place; the caller's listener hears whether
// a host shows it, so that the XEmbed icon stands in while none does.
// Notices also go to the desktop's notification service
// (org.freedesktop.Notifications), while the item is shown.
//
// Threads: main thread only (the thread that runs the GLib main loop).
// The listener and the menu actions are called on that thread.
#ifndef KORVANA_MAIN_TRAY_SNI_LINUX_H_
#define KORVANA_MAIN_TRAY_SNI_LINUX_H_

#include <functional>
#include <string>

#include "main/tray.h"

namespace korvana::tray::sni {

// Called with true when a StatusNotifierHost shows the item, with false when
// none does (no session bus, no watcher, a refused registration, the watcher
// gone). The first call comes soon after start(), from the main loop.
using ShownListener = std::function<void(bool shown)>;

// Starts serving the item. `actions` must outlive the main loop.
void start(const MenuActions& actions, ShownListener on_shown);

// Shows `text` as the latest notice: the menu's first item, the tooltip and,
// while the item is shown, a desktop notification that replaces the previous
// one. Opening the item or the notification's default action opens the
// settings.
void set_notice(const std::string& text);

// Withdraws the item from the bus and flushes the connection, so the host
// drops the icon before the process ends.
void stop();

}  // namespace korvana::tray::sni

#endif  // KORVANA_MAIN_TRAY_SNI_LINUX_H_
