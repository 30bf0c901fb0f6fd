// A private desktop for the tray tests: an X server (Xvfb), just enough of a
// window manager, an XEmbed tray host (tint2), a D-Bus session bus of its own
// (dbus-daemon) and a stand-in xdg-open that writes down what it was asked to
// open; the agent is started inside it. Helpers find the agent's XEmbed icon
// and pick its menu items with xdotool.
//
// Each object owns the processes it starts and kills them when destroyed.
// Not thread-safe; one test thread uses them.
#ifndef KORVANA_TESTS_AGENT_TRAY_TESTING_H_
#define KORVANA_TESTS_AGENT_TRAY_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/agent/child_process.h"
#include "tests/testing.h"

namespace korvana::testing {

// The agent's fixed address on loopback.
constexpr int kAgentPort = 4321;

// A private X server on a display number of its own choosing; display() is
// "" when it could not start.
class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

// Just enough of a window manager for tint2 to start at once: the EWMH check
// window and desktop count, and map / configure requests granted as asked.
// Serves the display on a thread of its own.
class MiniWindowManager {
 public:
  explicit MiniWindowManager(const std::string& display);
  ~MiniWindowManager();
  bool ok() const { return dpy_ != nullptr; }

 private:
  void Loop();
  void* dpy_ = nullptr;  // Display*
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A session bus of its own: no service is started on demand, anyone may own
// any name. address() is "" when dbus-daemon could not start.
class SessionBus {
 public:
  explicit SessionBus(const std::string& dir);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// The agent's XEmbed icon: a window titled "Korvana (Ativo)" embedded in the
// tray (deeper than the root's children) and mapped. 0 while there is none.
unsigned long EmbeddedIcon(const std::string& display);
unsigned long WaitForIcon(const std::string& display, double seconds);

// Opens the icon's menu with a right click and picks its item number
// `downs` (1 "Configurar", 2 "Sair") from the keyboard, until `done` says it
// worked: a busy machine may take its time to show the menu.
bool ChooseMenuItem(const std::string& display, unsigned long icon, int downs,
                    const std::function<bool()>& done);

bool WaitForFile(const std::string& path, double seconds);

// Polls `condition` every 50 ms until it holds or `seconds` pass.
bool Eventually(const std::function<bool()>& condition, double seconds);

// The desktop above, built for each test; skips the test where Xvfb cannot run.
class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override;

  // The agent in dir_/station, on this desktop's display and session bus.
  std::unique_ptr<ChildProcess> StartAgent();
  const std::string& display() const { return xvfb_->display(); }
  // What "Configurar" asked xdg-open to open, "" until it did.
  std::string Opened() const { return ReadFile(dir_ / "opened"); }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<MiniWindowManager> wm_;
  std::unique_ptr<ChildProcess> tint2_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_AGENT_TRAY_TESTING_H_
