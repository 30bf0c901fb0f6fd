// The tray icon of the real agent under a private X server (Xvfb) with a
// Debian XEmbed tray host (tint2) and a session bus where no
// StatusNotifierWatcher runs: the icon is embedded in the tray with its title,
// its picture is the purple square with the white disc, "Configurar" opens
// http://localhost:4321 and "Sair" ends the agent with status 0, even while
// a request is in progress and when the HTTP port was taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/agent/child_process.h"
#include "tests/agent/tray_testing.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

// The session bus has no StatusNotifierWatcher: the icon is the XEmbed one.
using TrayTest = TrayDesktop;

TEST_F(TrayTest, IconShowsThePictureOpensTheHomePageAndSairEndsTheAgent) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kAgentPort)) << "something else listens on port " << kAgentPort;
  auto agent = StartAgent();
  unsigned long icon = WaitForIcon(display(), 30);
  ASSERT_NE(icon, 0u) << "icon not embedded in the tray\nagent: "
                      << ReadFile(dir_ / "station/agent.err")
                      << "\ntint2: " << ReadFile(dir_ / "tint2.err");
  ASSERT_TRUE(WaitForPort(kAgentPort, 20));

  // The picture as the tray shows it (scaled to the tray's icon size).
  std::string rgb = dir_ / "icon.rgb";
  auto shot = RunCommand({"env", "DISPLAY=" + display(), "import", "-window", std::to_string(icon),
                          "-depth", "8", "rgb:" + rgb});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  auto info = RunCommand({"env", "DISPLAY=" + display(), "xwininfo", "-id", std::to_string(icon)});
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
  ASSERT_TRUE(ChooseMenuItem(display(), icon, 1, [&] { return WaitForFile(dir_ / "opened", 0); }))
      << "xdg-open was not run";
  EXPECT_EQ(ReadFile(dir_ / "opened"), "http://localhost:4321\n");
  EXPECT_TRUE(agent->running());

  // "Sair" ends the agent at once with status 0, with a request in progress.
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kAgentPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string partial =
      "POST /api/fiscal/init HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"companies\": [";
  ASSERT_EQ(::send(conn, partial.data(), partial.size(), 0), ssize_t(partial.size()));
  ASSERT_TRUE(ChooseMenuItem(display(), icon, 2, [&] { return !agent->running(); }));
  EXPECT_EQ(agent->Wait(10), 0) << ReadFile(dir_ / "station/agent.err");
  ::close(conn);
}

TEST_F(TrayTest, WithThePortTakenTheIconStaysAndSairStillEndsTheAgent) {
  std::string why;
  int holder = HoldPort(kAgentPort, &why);
  ASSERT_GE(holder, 0) << "127.0.0.1:" << kAgentPort << " cannot be taken: " << why;

  auto agent = StartAgent();
  unsigned long icon = WaitForIcon(display(), 30);
  ASSERT_NE(icon, 0u) << ReadFile(dir_ / "station/agent.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(ReadFile(dir_ / "station/agent.err").find(" - ERROR - "), std::string::npos);
  ASSERT_TRUE(ChooseMenuItem(display(), icon, 2, [&] { return !agent->running(); }));
  EXPECT_EQ(agent->Wait(10), 0);
  ::close(holder);
}

}  // namespace
}  // namespace korvana::testing
