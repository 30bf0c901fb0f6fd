// A headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON messages ended by a NUL byte on descriptors 3 and 4), for tests that
// must act on a page as a person would: open it, click a button, read what it
// shows.
//
// Owns the browser process (killed when the object goes). Not thread-safe.
#ifndef KORVANA_TESTS_BROWSER_DEVTOOLS_BROWSER_H_
#define KORVANA_TESTS_BROWSER_DEVTOOLS_BROWSER_H_

#include <memory>
#include <string>

#include "core/config/json.h"
#include "tests/agent/child_process.h"

namespace korvana::testing {

class DevToolsBrowser {
 public:
  // Starts Chromium with a fresh profile in `profile_dir`; its standard error
  // goes to `log_path`.
  DevToolsBrowser(const std::string& profile_dir, const std::string& log_path);
  ~DevToolsBrowser();

  bool started() const { return started_; }

  // Opens `url` in a new tab and waits until it has loaded; returns the tab's
  // session id ("" on failure).
  std::string Open(const std::string& url, double seconds = 30);

  // Evaluates a JavaScript expression in the tab (a promise is awaited) and
  // returns its value; null on failure or time-out.
  Json Evaluate(const std::string& session, const std::string& expression, double seconds = 30);

  // Calls a DevTools method in the tab ("Page.getFrameTree", ...) and returns
  // its result object; null on failure, error or time-out.
  Json Call(const std::string& session, const std::string& method, const Json& params = Json::object(),
            double seconds = 30);

 private:
  Json _call(const std::string& method, const Json& params, const std::string& session,
             double seconds);

  std::unique_ptr<ChildProcess> process_;
  int to_browser_ = -1, from_browser_ = -1;
  bool started_ = false;
  int next_id_ = 1;
  std::string buffer_;
};

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_BROWSER_DEVTOOLS_BROWSER_H_
