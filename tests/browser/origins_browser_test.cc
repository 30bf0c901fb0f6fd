// Authorized origins as a browser meets them: a page from another origin, in
// headless Chromium, tries the agent's API before and after the station's
// person authorizes that origin on the agent's home page (a real click on
// its button), and tries to authorize itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/browser/devtools_browser.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

constexpr int kPort = 4321;

// What the page tries, as one JSON text: each call's status and body, or the
// fetch error.
const char* kProbe = R"((async () => {
  const agent = 'http://127.0.0.1:4321';
  const out = {};
  async function attempt(name, url, init) {
    try {
      const r = await fetch(url, init);
      let body = null;
      try { body = await r.json(); } catch (e) {}
      out[name] = {status: r.status, body};
    } catch (e) {
      out[name] = {error: String(e)};
    }
  }
  const json = (body) => ({method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify(body)});
  await attempt('init', agent + '/api/fiscal/init',
                json({companies: [{companyId: 'navegador', name: 'Loja do Navegador'}]}));
  await attempt('pending', agent + '/api/fiscal/pending');
  await attempt('sign', agent + '/sign', json({payload: 'venda 1'}));
  // Cross-site attempts at the home page's actions: a simple request the
  // browser sends without asking, and one with a made-up token.
  await attempt('forged_simple', agent + '/origens/autorizar',
                {method: 'POST', mode: 'no-cors', body: JSON.stringify({origin: location.origin})});
  await attempt('forged_remove', agent + '/origens/remover',
                {method: 'POST', mode: 'no-cors', body: JSON.stringify({origin: location.origin})});
  await attempt('forged_token', agent + '/origens/autorizar', {method: 'POST',
                headers: {'Content-Type': 'application/json', 'X-Korvana-Token': 'adivinhado'},
                body: JSON.stringify({origin: location.origin})});
  return JSON.stringify(out);
})())";

TEST(BrowserOrigins, AnOriginWorksOnlyOnceAuthorizedOnTheHomePage) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
  TempDir dir;
  ChildProcess agent(AgentCommand(), AgentOptions(dir.path()));
  ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir / "agent.err");

  httplib::Server site;
  site.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>PDV</title><p>caixa</p>", "text/html; charset=utf-8");
  });
  const int site_port = site.bind_to_any_port("127.0.0.1");
  ASSERT_GT(site_port, 0);
  std::thread serving([&] { site.listen_after_bind(); });
  const std::string origin = "http://localhost:" + std::to_string(site_port);
  const std::string origins_file = dir / "allowed_origins.txt";
  auto file_lists_origin = [&] {
    return ReadFile(origins_file).find(origin + "\n") != std::string::npos;
  };

  DevToolsBrowser browser(dir / "profile", dir / "chromium.err");
  ASSERT_TRUE(browser.started());
  auto probe = [&] {
    const std::string tab = browser.Open(origin + "/");
    EXPECT_FALSE(tab.empty()) << ReadFile(dir / "chromium.err").substr(0, 3000);
    Json text = browser.Evaluate(tab, kProbe, 60);
    EXPECT_TRUE(text.is_string()) << text;
    return text.is_string() ? Json::parse(text.get<std::string>()) : Json();
  };

  // Not authorized: nothing readable, no signature, no company registered.
  Json before = probe();
  for (const char* call : {"init", "pending", "sign", "forged_token"}) {
    EXPECT_TRUE(before[call].contains("error")) << call << ": " << before;
  }
  EXPECT_FALSE(file_lists_origin());

  // The station's person authorizes the origin that asked, on the home page.
  const std::string home = browser.Open("http://localhost:4321/");
  ASSERT_FALSE(home.empty());
  Json listed = browser.Evaluate(home, "document.getElementById('pedidas').textContent");
  ASSERT_TRUE(listed.is_string());
  EXPECT_NE(listed.get<std::string>().find(origin), std::string::npos) << listed;
  Json clicked = browser.Evaluate(
      home, "(() => { const b = document.querySelector('button[data-autorizar=\"" + origin +
                "\"]'); if (!b) return false; b.click(); return true; })()");
  ASSERT_EQ(clicked, true);
  for (int i = 0; i < 200 && !file_lists_origin(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(file_lists_origin()) << ReadFile(origins_file);

  // Authorized: the same page works, preflights included.
  Json after = probe();
  EXPECT_EQ(after["init"]["status"], 200) << after;
  EXPECT_EQ(after["init"]["body"]["status"], "ok") << after;
  EXPECT_EQ(after["pending"]["status"], 200) << after;
  EXPECT_TRUE(after["pending"]["body"].is_object()) << after;
  EXPECT_EQ(after["sign"]["status"], 200) << after;
  EXPECT_EQ(after["sign"]["body"]["signature"].get<std::string>().size(), 512u) << after;
  // An authorized origin still cannot use the home page's actions.
  EXPECT_TRUE(after["forged_token"].contains("error")) << after;
  EXPECT_TRUE(file_lists_origin()) << "a cross-site request removed the origin";

  site.stop();
  serving.join();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10), 0);
}

}  // namespace
}  // namespace korvana::testing
