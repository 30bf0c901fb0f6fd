// The agent's tray icon: its picture, its menu and its event loop, behind one
// small interface with one implementation per operating system
// (tray_linux.cc: a StatusNotifierItem where the desktop shows one, else a
// GTK 3 status icon; tray_win.cc: Shell_NotifyIcon).
//
// Threads: run_tray() and the menu actions run on the main thread; nothing
// here may be called from another thread except open_url().
#ifndef KORVANA_MAIN_TRAY_H_
#define KORVANA_MAIN_TRAY_H_

#include <functional>
#include <string>
#include <vector>

namespace korvana::tray {

inline constexpr const char* kTrayName = "Korvana";
inline constexpr const char* kTrayTitle = "Korvana (Ativo)";

// A picture in memory: rows top to bottom, 3 bytes (R, G, B) per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
};

// The icon's picture, drawn at each call: 64 x 64, filled with (75, 0, 130),
// with a filled white ellipse whose bounding box runs from (16, 16) to (48, 48).
Image create_icon();

struct MenuActions {
  std::function<void()> open_settings;  // "Configurar"
  std::function<void()> exit_app;       // "Sair"
};

// Shows the icon (name kTrayName, title kTrayTitle, picture create_icon(),
// menu "Configurar" then "Sair") and runs the tray's event loop on the calling
// thread until stop_tray(). Returns false at once, having shown nothing, when
// there is no display to show a tray icon on.
bool run_tray(const MenuActions& actions);

// Removes the icon and makes run_tray() return. Main thread only.
void stop_tray();

// Shows `text` as a notice of the tray icon (its tooltip and the first menu
// item, which opens the settings page; also a desktop notification where the
// icon is a StatusNotifierItem; a balloon on Windows) until the next notice.
// Any thread; nothing happens without a tray.
void show_notice(const std::string& text);

// Opens `url` in the user's default browser without a shell. Nothing is
// reported when no browser can be started. Any thread.
void open_url(const std::string& url);

}  // namespace korvana::tray

#endif  // KORVANA_MAIN_TRAY_H_
