// A page from an authorized origin (added with "Korvana --allow-origin", as an
// installer would), in headless Chromium, calls the real agent with fetch():
// a POST with a JSON body (so the browser sends a preflight first) and a GET,
// and the test checks what the page could read.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config/json.h"
#include "tests/agent/child_process.h"
#include "tests/testing.h"

namespace korvana::testing {
namespace {

// kPage spells the same number out in its URLs, so the two must change together.
constexpr int kPort = 4321;

// A failed or unreadable fetch() ends in out.error, so the page still reports instead of staying
// silent until the test's time-out. The report goes to /result on the page's own origin, where no
// CORS permission is needed: it arrives even when the agent refuses the page.
const char* kPage = R"(<!doctype html>
<html><body><pre id="result">pending</pre>
<script>
(async () => {
  const out = {};
  try {
    const init = await fetch('http://127.0.0.1:4321/api/fiscal/init', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({companies: [{companyId: 'navegador', name: 'Loja do Navegador'}]})
    });
    out.init = {status: init.status, body: await init.json()};
    const pending = await fetch('http://127.0.0.1:4321/api/fiscal/pending');
    out.pending = {status: pending.status, body: await pending.json()};
  } catch (e) {
    out.error = String(e);
  }
  document.getElementById('result').textContent = JSON.stringify(out);
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";

TEST(BrowserCors, APageFromAnAuthorizedOriginReadsTheAgentsAnswers) {
  ASSERT_FALSE(CanConnect("127.0.0.1", kPort)) << "something else listens on port " << kPort;
  TempDir dir;
  // The page's own origin: another port on loopback.
  httplib::Server site;
  // Guards `result`, which the server writes on a thread of its own while the test waits for it.
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  site.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html; charset=utf-8");
  });
  site.Post("/result", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mu);
    result = req.body;
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  // Binding comes before the serving thread starts because the port, chosen by the system, is part
  // of the origin authorized below.
  int port = site.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { site.listen_after_bind(); });

  std::vector<std::string> allow = AgentCommand();
  allow.insert(allow.end(), {"--allow-origin", "http://localhost:" + std::to_string(port)});
  ChildOptions allow_options = AgentOptions(dir.path());
  ChildProcess allowing(allow, allow_options);
  // This run has to end with success before the real agent starts; the two share only the
  // directory, through which the origin reaches the second process.
  ASSERT_EQ(allowing.Wait(20), 0) << ReadFile(dir / "agent.err");
  ChildProcess agent(AgentCommand(), AgentOptions(dir.path()));
  ASSERT_TRUE(WaitForPort(kPort, 20)) << ReadFile(dir / "agent.err");

  std::vector<std::string> argv = ChromiumCommand(dir / "profile");
  // Gives the page up to 20000 ms of virtual time to finish its fetches before --dump-dom prints
  // the document, which is kept for the failure message.
  argv.push_back("--virtual-time-budget=20000");
  argv.push_back("--dump-dom");
  argv.push_back("http://localhost:" + std::to_string(port) + "/");
  ChildOptions o;
  o.set_env = {"HOME=" + dir.path()};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.stdout_path = dir / "dom.html";
  o.stderr_path = dir / "chromium.err";
  ChildProcess browser(argv, o);
  ASSERT_GT(browser.pid(), 0) << "chromium could not be started";
  {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers a report that arrived before this wait began, as well as spurious
    // wake-ups. A time-out is not checked here, so that the processes and the server are shut down
    // first; the empty `result` fails the test further down.
    cv.wait_for(l, std::chrono::seconds(90), [&] { return !result.empty(); });
  }
  browser.Wait(30);
  // listen_after_bind() returns only once the server is stopped, so join() would hang without
  // this. After the join no handler can run, and `result` is read without the lock.
  site.stop();
  serving.join();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10), 0);

  ASSERT_FALSE(result.empty()) << "the page reported nothing\nDOM: " << ReadFile(dir / "dom.html")
                               << "\nchromium: " << ReadFile(dir / "chromium.err").substr(0, 3000);
  Json got = Json::parse(result);
  EXPECT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["init"]["status"], 200) << got;
  EXPECT_EQ(got["init"]["body"],
            Json({{"status", "ok"}, {"message", "Estação pronta. 1 empresas carregadas."}}));
  EXPECT_EQ(got["pending"]["status"], 200) << got;
  // No sale was sent, so the agent answers with an empty object, which the page must still be able
  // to read.
  EXPECT_EQ(got["pending"]["body"], Json::object());
}

}  // namespace
}  // namespace korvana::testing
