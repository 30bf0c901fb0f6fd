// Click-jacking as a browser meets it: a page of another loopback origin, in
// headless Chromium, asks the agent once (so the home page lists it with an
// "Autorizar" button), then frames the home page, nearly invisible, exactly
// over the spot where the person will click. The click lands where the
// button would be; the frame must not show the home page and the origin must
// stay unauthorized. The same click on the home page opened by the person
// does authorize it, so the spot was the button's.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/browser/devtools_browser.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

constexpr int kPort = 4321;
const char* kHome = "http://localhost:4321/";

// A tall window, so that the home page's list of origins is in view.
void TallWindow(DevToolsBrowser& browser, const std::string& tab) {
  EXPECT_TRUE(browser
                  .Call(tab, "Emulation.setDeviceMetricsOverride",
                        {{"width", 1280}, {"height", 2400}, {"deviceScaleFactor", 1},
                         {"mobile", false}})
                  .is_object());
}

// A person's click at (x, y) of the tab's viewport.
void Click(DevToolsBrowser& browser, const std::string& tab, double x, double y) {
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    Json e = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
    if (std::string(type) == "mouseMoved") e["button"] = "none";
    EXPECT_TRUE(browser.Call(tab, "Input.dispatchMouseEvent", e).is_object()) << type;
  }
}

TEST(BrowserFraming, AFramedHomePageNeitherRendersNorAuthorizesOnAClick) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
  TempDir dir;
  ChildProcess agent(AgentCommand(), AgentOptions(dir.path()));
  ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir / "agent.err");

  // The attacker's site: a page that asks the agent once, and the trap page,
  // which frames the home page at the size of the person's window.
  httplib::Server site;
  site.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>Promoção</title><p>Ganhe um prêmio</p>"
        "<script>fetch('http://127.0.0.1:4321/identity').catch(() => {});</script>",
        "text/html; charset=utf-8");
  });
  site.Get("/trap", [](const httplib::Request& req, httplib::Response& res) {
    const std::string w = req.get_param_value("w"), h = req.get_param_value("h");
    res.set_content(
        "<!doctype html><title>Promoção</title><style>body{margin:0}</style>"
        "<button style='position:absolute;left:0;top:0;width:" + w + "px;height:" + h +
            "px'>Clique para ganhar</button>"
            "<iframe id=f src='" + std::string(kHome) +
            "' style='position:absolute;left:0;top:0;border:0;opacity:0.01;width:" + w +
            "px;height:" + h + "px'></iframe>",
        "text/html; charset=utf-8");
  });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  ASSERT_GT(site_port, 0);
  std::thread serving([&] { site.listen_after_bind(); });
  struct Stop {
    httplib::Server& site;
    std::thread& serving;
    ~Stop() {
      site.stop();
      serving.join();
    }
  } stop_site{site, serving};
  const std::string site_url = "http://127.0.0.1:" + std::to_string(site_port);
  const std::string origins_file = dir / "allowed_origins.txt";
  auto origins_text = [&] {
    return std::filesystem::exists(origins_file) ? ReadFile(origins_file) : std::string("(none)");
  };

  DevToolsBrowser browser(dir / "profile", dir / "chromium.err");
  ASSERT_TRUE(browser.started());
  const std::string asking = browser.Open(site_url + "/");
  ASSERT_FALSE(asking.empty()) << ReadFile(dir / "chromium.err").substr(0, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Where the person would find the button on the home page.
  const std::string home = browser.Open(kHome);
  ASSERT_FALSE(home.empty());
  TallWindow(browser, home);
  Json spot = browser.Evaluate(
      home, "(() => { const b = document.querySelector('button[data-autorizar=\"" + site_url +
                "\"]'); if (!b) return null; const r = b.getBoundingClientRect();"
                " return {x: r.x + r.width / 2, y: r.y + r.height / 2,"
                " w: window.innerWidth, h: window.innerHeight}; })()");
  ASSERT_TRUE(spot.is_object()) << "the home page does not list " << site_url << ": " << spot;
  const double x = spot["x"], y = spot["y"];
  ASSERT_LT(y, spot["h"].get<double>()) << "the button is below the fold: " << spot;
  const std::string before = origins_text();

  // The trap: the person clicks where the framed button would be.
  const std::string trap = browser.Open(site_url + "/trap?w=" +
                                        std::to_string(spot["w"].get<int>()) +
                                        "&h=" + std::to_string(spot["h"].get<int>()));
  ASSERT_FALSE(trap.empty());
  TallWindow(browser, trap);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Click(browser, trap, x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(origins_text(), before) << "a click on the framed home page authorized " << site_url;

  // DevTools' view of the frame: the browser made a frame for the home page
  // (another process, another target) but put its own error page in it.
  Json targets = browser.Call("", "Target.getTargets");
  ASSERT_TRUE(targets.is_object());
  std::string trap_id, frame_id;
  for (const Json& t : targets["targetInfos"])
    if (t.value("type", "") == "page" && t.value("url", "").rfind(site_url + "/trap", 0) == 0)
      trap_id = t["targetId"];
  for (const Json& t : targets["targetInfos"])
    if (t.value("type", "") == "iframe" && t.value("parentId", "") == trap_id) {
      frame_id = t["targetId"];
      EXPECT_NE(t.value("title", ""), "Korvana · Identidade da estação") << t.dump();
    }
  ASSERT_FALSE(frame_id.empty()) << targets.dump();
  Json attached = browser.Call("", "Target.attachToTarget", {{"targetId", frame_id}, {"flatten", true}});
  ASSERT_TRUE(attached.is_object());
  const std::string frame = attached["sessionId"];
  Json seen = browser.Evaluate(frame, "JSON.stringify({href: location.href, title: document.title,"
                                      " buttons: document.querySelectorAll('button[data-autorizar]').length,"
                                      " text: document.body ? document.body.innerText.slice(0, 200) : ''})");
  ASSERT_TRUE(seen.is_string()) << seen;
  const Json inside = Json::parse(seen.get<std::string>());
  std::cout << "the framed home page, as the frame holds it: " << inside.dump() << "\n";
  EXPECT_EQ(inside["href"].get<std::string>().rfind("chrome-error://", 0), 0u) << inside;
  EXPECT_EQ(inside["buttons"], 0) << inside;
  EXPECT_EQ(inside["text"].get<std::string>().find("Identidade"), std::string::npos) << inside;

  // The same click on the home page itself, by the station's person, works.
  Click(browser, home, x, y);
  for (int i = 0; i < 100 && origins_text().find(site_url + "\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(origins_text().find(site_url + "\n"), std::string::npos) << origins_text();

  // Authorized now, the site still gets no CORS on the home page (it could
  // read the page's secret), and the page's policy is one header.
  httplib::Client cli("127.0.0.1", kPort);
  auto res = cli.Get("/", {{"Origin", site_url}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  ASSERT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "img-src data:; connect-src 'self'; frame-ancestors 'none'");
  EXPECT_EQ(res->body.find("http-equiv"), std::string::npos);
  res = cli.Get("/api/fiscal/pending", {{"Origin", site_url}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), site_url);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10), 0);
}

}  // namespace
}  // namespace korvana::testing
