/*
 * Builds a private desktop for the tray tests and works the agent's icon on it. The fixture starts
 * an X server, a window manager, a session bus and a tray host in that order, because the later
 * ones need the display or the bus address of the earlier ones. The agent is then started with
 * both in its environment. The icon is found by reading xwininfo's output and its menu is worked
 * with xdotool, so the tests see what a user would. Nothing signals when a step has taken effect,
 * so the helpers poll until a condition holds or the time is up.
 */
#include "tests/agent/tray_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvana::testing {
namespace {

// Starts `argv` with a pipe as its descriptor 3 and returns the first line
// it writes there ("" after 10 seconds without one).
std::string StartAndReadLine(std::unique_ptr<ChildProcess>* child,
                             const std::vector<std::string>& argv, ChildOptions o) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children, where a stray write end would hide the
  // end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  // The copy gets a number of 10 or more, so it can't already be 3: a dup2 of 3 onto itself would
  // leave close-on-exec set and the program would start without it.
  int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  o.fd3 = write_end;
  *child = std::make_unique<ChildProcess>(argv, o);
  ::close(write_end);
  // With the write end closed here, a child that dies gives end of file at once instead of a full
  // wait.
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The ten seconds start again with each byte. Reading byte by byte stops exactly at the newline.
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(fds[0]);
  return line;
}

}  // namespace

Xvfb::Xvfb() {
  // With -displayfd the server picks a free display number and writes it to the descriptor, so
  // parallel runs don't collide: "5" becomes ":5". An empty display makes SetUp skip the test.
  std::string number = StartAndReadLine(
      &server_, {"Xvfb", "-displayfd", "3", "-screen", "0", "800x200x24", "-nolisten", "tcp"}, {});
  if (!number.empty()) display_ = ":" + number;
}

// All setup on the connection is done before the thread starts. From then on only Loop uses it,
// until the destructor has joined the thread.
MiniWindowManager::MiniWindowManager(const std::string& display) {
  // A window may be gone by the time its request is granted: Xlib's default
  // handler would end the test for that.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* dpy = XOpenDisplay(display.c_str());
  dpy_ = dpy;
  if (!dpy) return;
  Window root = DefaultRootWindow(dpy);
  // By the EWMH convention the root names this window and the window names itself, which is how
  // clients tell a running window manager from a leftover property.
  Window check = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  Atom wm_check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(dpy, root, wm_check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(dpy, check, wm_check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(dpy, check, XInternAtom(dpy, "_NET_WM_NAME", False),
                  XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("mini"), 4);
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so these can't be
  // int.
  long one = 1, zero = 0;
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_NUMBER_OF_DESKTOPS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
  XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
  // From here the server passes other clients' map and configure requests for top-level windows to
  // this connection instead of carrying them out, so Loop has to grant them.
  XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
  // Waits until the server has handled all of this, so a tray host started afterwards finds a
  // window manager.
  XSync(dpy, False);
  thread_ = std::thread([this] { Loop(); });
}

MiniWindowManager::~MiniWindowManager() {
  // Loop sees this within about 50 ms, the limit of its poll. The connection is closed only after
  // the join because Loop still uses it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

void MiniWindowManager::Loop() {
  Display* dpy = static_cast<Display*>(dpy_);
  pollfd p{ConnectionNumber(dpy), POLLIN, 0};
  while (!stop_) {
    // Xlib may already have read events into its own queue, where a poll of the socket can't see
    // them, so the queue is emptied first.
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MapRequest) {
        XMapWindow(dpy, e.xmaprequest.window);
      } else if (e.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        // All fields are copied, but value_mask tells the server which of them the client asked to
        // change.
        XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
        XConfigureWindow(dpy, r.window, static_cast<unsigned>(r.value_mask), &c);
      }
    }
    XFlush(dpy);
    ::poll(&p, 1, 50);
  }
}

SessionBus::SessionBus(const std::string& dir) {
  const std::string config = dir + "/session.conf";
  WriteFile(
      config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>session</type>\n"
      "  <listen>unix:path=" +
          dir +
          "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  ChildOptions o;
  o.stderr_path = dir + "/dbus.err";
  // --nofork keeps the daemon as the child held in `daemon_`, and its address arrives on
  // descriptor 3.
  address_ = StartAndReadLine(
      &daemon_, {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"}, o);
}

unsigned long EmbeddedIcon(const std::string& display) {
  auto r = RunCommand({"env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"});
  std::istringstream in(r.out);
  const std::regex row(R"re(^(\s+)(0x[0-9a-f]+) "Korvana \(Ativo\)")re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The indentation gives the depth: a child of the root has 5 spaces, so more means a window
    // inside another. The window manager here adds no frames, so that other window is the tray's.
    if (!std::regex_search(line, m, row) || m[1].length() <= 5) continue;
    auto info = RunCommand({"env", "DISPLAY=" + display, "xwininfo", "-id", m[2].str()});
    // IsViewable needs the window and all its ancestors to be mapped; an icon embedded but not yet
    // shown doesn't count.
    if (info.out.find("Map State: IsViewable") != std::string::npos)
      return std::stoul(m[2].str(), nullptr, 16);
  }
  return 0;
}

unsigned long WaitForIcon(const std::string& display, double seconds) {
  unsigned long icon = 0;
  Eventually([&] { return (icon = EmbeddedIcon(display)) != 0; }, seconds);
  return icon;
}

// Opens the menu with a right click and goes `downs` entries down, 1 for "Configurar" and 2 for
// "Sair". Only `done` tells whether it worked, so the choice is tried up to five times.
bool ChooseMenuItem(const std::string& display, unsigned long icon, int downs,
                    const std::function<bool()>& done) {
  const std::string id = std::to_string(icon);
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunCommand({"env", "DISPLAY=" + display, "xdotool", "mousemove", "--window", id, "10", "10",
                "click", "3"});
    // The menu gets longer to appear at each attempt, from 500 ms to 2500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 500 * attempt));
    std::vector<std::string> keys = {"env", "DISPLAY=" + display, "xdotool", "key", "--delay",
                                     "150"};
    for (int i = 0; i < downs; ++i) keys.push_back("Down");
    keys.push_back("Return");
    RunCommand(keys);
    if (Eventually(done, 3)) return true;
    // Closes a menu that may still be open, so that the next click starts afresh.
    RunCommand({"env", "DISPLAY=" + display, "xdotool", "key", "Escape"});
  }
  return false;
}

bool WaitForFile(const std::string& path, double seconds) {
  return Eventually(
      [&] {
        std::error_code ec;
        // A missing file gives the largest value as its size, hence the check of `ec`. An empty
        // one doesn't count, since the shell creates it before echo writes.
        return std::filesystem::file_size(path, ec) > 0 && !ec;
      },
      seconds);
}

bool Eventually(const std::function<bool()>& condition, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with 0 seconds.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void TrayDesktop::SetUp() {
  xvfb_ = std::make_unique<Xvfb>();
  // The skip returns from this function only; a derived SetUp has to check IsSkipped() before
  // going on.
  if (xvfb_->display().empty())
    GTEST_SKIP() << "Xvfb could not start here: no X server for the tray";
  wm_ = std::make_unique<MiniWindowManager>(xvfb_->display());
  ASSERT_TRUE(wm_->ok()) << "cannot open " << xvfb_->display();
  WriteFile(dir_ / "tint2rc",
            "panel_items = S\npanel_size = 100% 80\npanel_position = top center horizontal\n"
            "systray_padding = 0 0 0\nsystray_icon_size = 64\n");
  bus_ = std::make_unique<SessionBus>(dir_.path());
  ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon: " << ReadFile(dir_ / "dbus.err");
  ChildOptions o;
  o.set_env = {"DISPLAY=" + xvfb_->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
  o.stderr_path = dir_ / "tint2.err";
  tint2_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"tint2", "-c", dir_ / "tint2rc"}, o);
  // "Configurar" runs xdg-open: this one writes down what it was asked to open.
  std::filesystem::create_directory(dir_ / "bin");
  // The redirection replaces the file each time, so it holds the last request, with echo's newline
  // at the end.
  WriteFile(dir_ / "bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + dir_ / "opened" + "\"\n");
  ::chmod((dir_ / "bin/xdg-open").c_str(), 0755);
  std::filesystem::create_directory(dir_ / "station");
}

std::unique_ptr<ChildProcess> TrayDesktop::StartAgent() {
  ChildOptions o = AgentOptions(dir_ / "station", xvfb_->display());
  const char* path = std::getenv("PATH");
  // The directory with the xdg-open written above comes first, so it is found before an installed
  // one.
  o.set_env.push_back("PATH=" + dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
  o.set_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  o.set_env.push_back("NO_AT_BRIDGE=1");  // no accessibility bus on this desktop
  return std::make_unique<ChildProcess>(AgentCommand(), o);
}

}  // namespace korvana::testing
