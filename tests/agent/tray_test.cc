// The tray icon of the real agent under a private X server (Xvfb) with a
// Debian tray host (tint2): the icon is embedded in the tray with its title,
// its picture is the purple square with the white disc, "Configurar" opens
// http://localhost:4321 and "Sair" ends the agent with status 0, even while
// a request is in progress and when the HTTP port was taken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/agent/child_process.h"
#include "tests/testing.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvana::testing {
namespace {

constexpr int kPort = 4321;

// Just enough of a window manager for tint2 to start at once: the EWMH check
// window and desktop count, and map / configure requests granted as asked.
class MiniWindowManager {
 public:
  explicit MiniWindowManager(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    Window root = DefaultRootWindow(dpy_);
    Window check = XCreateSimpleWindow(dpy_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom wm_check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(dpy_, root, wm_check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    XChangeProperty(dpy_, check, wm_check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    XChangeProperty(dpy_, check, XInternAtom(dpy_, "_NET_WM_NAME", False),
                    XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("mini"), 4);
    long one = 1, zero = 0;
    XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_NUMBER_OF_DESKTOPS", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
    XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
    XSelectInput(dpy_, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~MiniWindowManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void Loop() {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MapRequest) {
          XMapWindow(dpy_, e.xmaprequest.window);
        } else if (e.type == ConfigureRequest) {
          const XConfigureRequestEvent& r = e.xconfigurerequest;
          XWindowChanges c{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
          XConfigureWindow(dpy_, r.window, static_cast<unsigned>(r.value_mask), &c);
        }
      }
      XFlush(dpy_);
      ::poll(&p, 1, 50);
    }
  }
  Display* dpy_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A private X server on a display number of its own choosing.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    ChildOptions o;
    o.fd3 = write_end;
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "800x200x24",
                                 "-nolisten", "tcp"},
        o);
    ::close(write_end);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

// The icon window: a window titled "Korvana (Ativo)" embedded in the tray
// (deeper than the root's children in xwininfo's tree). 0 while there is none.
unsigned long EmbeddedIcon(const std::string& display) {
  auto r = RunCommand({"env", "DISPLAY=" + display, "xwininfo", "-root", "-tree"});
  std::istringstream in(r.out);
  const std::regex row(R"re(^(\s+)(0x[0-9a-f]+) "Korvana \(Ativo\)")re");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row) && m[1].length() > 5)
      return std::stoul(m[2].str(), nullptr, 16);
  }
  return 0;
}

unsigned long WaitForIcon(const std::string& display, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (unsigned long w = EmbeddedIcon(display)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

// Opens the icon's menu with a right click and picks its item number
// `downs` (1 "Configurar", 2 "Sair") from the keyboard, until `done` says it
// worked: a busy machine may take its time to show the menu.
bool ChooseMenuItem(const std::string& display, unsigned long icon, int downs,
                    const std::function<bool()>& done) {
  const std::string id = std::to_string(icon);
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunCommand({"env", "DISPLAY=" + display, "xdotool", "mousemove", "--window", id, "10", "10",
                "click", "3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 500 * attempt));
    std::vector<std::string> keys = {"env", "DISPLAY=" + display, "xdotool", "key", "--delay",
                                     "150"};
    for (int i = 0; i < downs; ++i) keys.push_back("Down");
    keys.push_back("Return");
    RunCommand(keys);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RunCommand({"env", "DISPLAY=" + display, "xdotool", "key", "Escape"});
  }
  return false;
}

bool WaitForFile(const std::string& path, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Xvfb>();
    if (xvfb_->display().empty())
      GTEST_SKIP() << "Xvfb could not start here: no X server for the tray";
    wm_ = std::make_unique<MiniWindowManager>(xvfb_->display());
    ASSERT_TRUE(wm_->ok()) << "cannot open " << xvfb_->display();
    WriteFile(dir_ / "tint2rc",
              "panel_items = S\npanel_size = 100% 80\npanel_position = top center horizontal\n"
              "systray_padding = 0 0 0\nsystray_icon_size = 64\n");
    ChildOptions o;
    o.set_env = {"DISPLAY=" + xvfb_->display()};
    o.stderr_path = dir_ / "tint2.err";
    tint2_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tint2", "-c", dir_ / "tint2rc"}, o);
    // "Configurar" runs xdg-open: this one writes down what it was asked to open.
    std::filesystem::create_directory(dir_ / "bin");
    WriteFile(dir_ / "bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + dir_ / "opened" + "\"\n");
    ::chmod((dir_ / "bin/xdg-open").c_str(), 0755);
    std::filesystem::create_directory(dir_ / "station");
  }

  std::unique_ptr<ChildProcess> StartAgent() {
    ChildOptions o = AgentOptions(dir_ / "station", xvfb_->display());
    const char* path = std::getenv("PATH");
    o.set_env.push_back("PATH=" + dir_ / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
    return std::make_unique<ChildProcess>(AgentCommand(), o);
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<MiniWindowManager> wm_;
  std::unique_ptr<ChildProcess> tint2_;
};

TEST_F(TrayTest, IconShowsThePictureOpensTheHomePageAndSairEndsTheAgent) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
  auto agent = StartAgent();
  unsigned long icon = WaitForIcon(xvfb_->display(), 30);
  ASSERT_NE(icon, 0u) << "icon not embedded in the tray\nagent: "
                      << ReadFile(dir_ / "station/agent.err")
                      << "\ntint2: " << ReadFile(dir_ / "tint2.err");
  ASSERT_TRUE(WaitForPort(kPort, 20));

  // The picture as the tray shows it (scaled to the tray's icon size).
  std::string rgb = dir_ / "icon.rgb";
  auto shot = RunCommand({"env", "DISPLAY=" + xvfb_->display(), "import", "-window",
                          std::to_string(icon), "-depth", "8", "rgb:" + rgb});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  auto info =
      RunCommand({"env", "DISPLAY=" + xvfb_->display(), "xwininfo", "-id", std::to_string(icon)});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Width: (\d+)[\s\S]*Height: (\d+))")));
  const int w = std::stoi(m[1]), h = std::stoi(m[2]);
  std::string px = ReadFile(rgb);
  ASSERT_EQ(px.size(), size_t(w * h * 3));
  auto at = [&](int x, int y) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&px[(y * w + x) * 3]);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 12) return false;
    return true;
  };
  const std::array<int, 3> purple{75, 0, 130}, white{255, 255, 255};
  int x0 = w, y0 = h, x1 = -1, y1 = -1;  // the picture's extent in the window
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (near(at(x, y), purple) || near(at(x, y), white)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  ASSERT_GE(x1 - x0, 15) << "no picture in the icon window " << w << "x" << h;
  EXPECT_NEAR(x1 - x0, y1 - y0, 1);  // square
  for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}})
    EXPECT_TRUE(near(at(x, y), purple)) << "corner " << x << "," << y;
  const int cx = (x0 + x1 + 1) / 2, cy = (y0 + y1 + 1) / 2;
  EXPECT_TRUE(near(at(cx, cy), white)) << "centre " << cx << "," << cy;
  int disc = 0;
  for (int x = x0; x <= x1; ++x) disc += near(at(x, cy), white);
  EXPECT_NEAR(disc, (x1 - x0 + 1) / 2.0, 3.0) << "the disc spans half the picture";

  // "Configurar" opens the home page.
  ASSERT_TRUE(ChooseMenuItem(xvfb_->display(), icon, 1, [&] {
    return WaitForFile(dir_ / "opened", 0);
  })) << "xdg-open was not run";
  EXPECT_EQ(ReadFile(dir_ / "opened"), "http://localhost:4321\n");
  EXPECT_TRUE(agent->running());

  // "Sair" ends the agent at once with status 0, with a request in progress.
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string partial =
      "POST /api/fiscal/init HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"companies\": [";
  ASSERT_EQ(::send(conn, partial.data(), partial.size(), 0), ssize_t(partial.size()));
  ASSERT_TRUE(ChooseMenuItem(xvfb_->display(), icon, 2, [&] { return !agent->running(); }));
  EXPECT_EQ(agent->Wait(10), 0) << ReadFile(dir_ / "station/agent.err");
  ::close(conn);
}

TEST_F(TrayTest, WithThePortTakenTheIconStaysAndSairStillEndsTheAgent) {
  std::string why;
  int holder = HoldPort(kPort, &why);
  ASSERT_GE(holder, 0) << "127.0.0.1:" << kPort << " cannot be taken: " << why;

  auto agent = StartAgent();
  unsigned long icon = WaitForIcon(xvfb_->display(), 30);
  ASSERT_NE(icon, 0u) << ReadFile(dir_ / "station/agent.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(ReadFile(dir_ / "station/agent.err").find(" - ERROR - "), std::string::npos);
  ASSERT_TRUE(ChooseMenuItem(xvfb_->display(), icon, 2, [&] { return !agent->running(); }));
  EXPECT_EQ(agent->Wait(10), 0);
  ::close(holder);
}

}  // namespace
}  // namespace korvana::testing
