// The tray on Windows: a notification-area icon (Shell_NotifyIcon) owned by a
// hidden window whose message loop runs on the main thread; the picture is
// built from create_icon() in memory.
#include <windows.h>
// shellapi.h needs the types windows.h declares.
#include <shellapi.h>

#include <string>

#include "main/tray.h"
#include "port/utf16_win.h"

namespace korvana::tray {
namespace {

// Private messages start at WM_APP, so this one cannot clash with a system message in window_proc.
constexpr UINT kTrayMessage = WM_APP + 1;
// Menu ids start at 1 because TrackPopupMenu returns 0 when the menu is dismissed without a
// choice.
constexpr UINT kCmdConfigurar = 1;
constexpr UINT kCmdSair = 2;
constexpr UINT kIconId = 1;

HWND g_window = nullptr;
HICON g_hicon = nullptr;
// Borrowed from run_tray's caller, so the object must stay alive while messages are dispatched.
const MenuActions* g_actions = nullptr;
// True from a successful NIM_ADD until stop_tray; show_notice does nothing outside that span.
bool g_shown = false;

// Expands the packed RGB picture into a 32-bit DIB and makes an icon of it, falling back to the
// stock application icon when the bitmap or the icon cannot be created.
HICON make_icon() {
  Image img = create_icon();
  BITMAPV5HEADER bi = {};
  bi.bV5Size = sizeof(bi);
  bi.bV5Width = img.width;
  bi.bV5Height = -img.height;  // top-down rows
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_RGB;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) return LoadIcon(nullptr, IDI_APPLICATION);
  auto* out = static_cast<unsigned char*>(bits);
  // Rows of 32-bit pixels need no padding, so one index runs over the whole picture: pixel 2 reads
  // rgb[6..8] and writes out[8..11].
  for (int i = 0; i < img.width * img.height; ++i) {
    out[i * 4 + 0] = img.rgb[i * 3 + 2];  // B
    out[i * 4 + 1] = img.rgb[i * 3 + 1];  // G
    out[i * 4 + 2] = img.rgb[i * 3 + 0];  // R
    out[i * 4 + 3] = 255;
  }
  HBITMAP mask = CreateBitmap(img.width, img.height, 1, 1, nullptr);
  ICONINFO info = {};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so the originals are released here whether or not it
  // succeeded.
  DeleteObject(color);
  DeleteObject(mask);
  return icon ? icon : LoadIcon(nullptr, IDI_APPLICATION);
}

// The window and the id together identify the icon, so adding, changing and deleting it all start
// from this same pair.
NOTIFYICONDATAW icon_data() {
  NOTIFYICONDATAW nid = {};
  nid.cbSize = sizeof(nid);
  nid.hWnd = g_window;
  nid.uID = kIconId;
  return nid;
}

void show_menu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kCmdConfigurar, L"Configurar");
  AppendMenuW(menu, MF_STRING, kCmdSair, L"Sair");
  POINT pt;
  GetCursorPos(&pt);
  // Without the foreground window being ours, the menu would stay open when the user clicks
  // elsewhere.
  SetForegroundWindow(g_window);
  // Blocks until the menu closes and returns the chosen id directly, which is why window_proc
  // handles no WM_COMMAND.
  UINT cmd = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                              pt.x, pt.y, 0, g_window, nullptr));
  DestroyMenu(menu);
  if (!g_actions) return;
  if (cmd == kCmdConfigurar && g_actions->open_settings) g_actions->open_settings();
  if (cmd == kCmdSair && g_actions->exit_app) g_actions->exit_app();
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kTrayMessage) {
    UINT event = LOWORD(lparam);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) show_menu();
    return 0;
  }
  // Log-off or shut-down: end as "Sair" does, before Windows cuts the process.
  if (msg == WM_ENDSESSION && wparam && g_actions && g_actions->exit_app) {
    g_actions->exit_app();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

// Blocks in the message loop until WM_QUIT and then returns true; false means the class, the
// window or the icon could not be set up. The actions are stored first because window_proc reads
// them.
bool run_tray(const MenuActions& actions) {
  g_actions = &actions;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"KorvanaTrayWindow";
  if (!RegisterClassW(&wc)) return false;
  // An ordinary top-level window that is never made visible: a message-only window would not
  // receive WM_ENDSESSION.
  g_window = CreateWindowExW(0, wc.lpszClassName, port::Widen(kTrayName).c_str(), 0, 0, 0, 0, 0,
                             nullptr, nullptr, instance, nullptr);
  if (!g_window) return false;

  g_hicon = make_icon();
  NOTIFYICONDATAW nid = icon_data();
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = g_hicon;
  std::wstring tip = port::Widen(kTrayTitle);
  // The limit counts characters, not bytes, and includes the terminator, so a longer title is cut
  // to fit.
  lstrcpynW(nid.szTip, tip.c_str(), static_cast<int>(sizeof(nid.szTip) / sizeof(nid.szTip[0])));
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  g_shown = true;

  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 on failure; comparing with > 0 ends the loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

// Must run on the thread that is in run_tray, since PostQuitMessage reaches only the calling
// thread's queue. The icon is deleted first so that it does not linger in the notification area.
void stop_tray() {
  if (g_shown) {
    NOTIFYICONDATAW nid = icon_data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
    g_shown = false;
  }
  PostQuitMessage(0);
}

void show_notice(const std::string& text) {
  if (!g_shown) return;
  NOTIFYICONDATAW nid = icon_data();
  // With only NIF_INFO set, the icon, tooltip and callback message given at NIM_ADD stay as they
  // are.
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_WARNING;
  std::wstring title = port::Widen(kTrayName), body = port::Widen(text);
  lstrcpynW(nid.szInfoTitle, title.c_str(), static_cast<int>(sizeof(nid.szInfoTitle) / sizeof(wchar_t)));
  lstrcpynW(nid.szInfo, body.c_str(), static_cast<int>(sizeof(nid.szInfo) / sizeof(wchar_t)));
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void open_url(const std::string& url) {
  ShellExecuteW(nullptr, L"open", port::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace korvana::tray
