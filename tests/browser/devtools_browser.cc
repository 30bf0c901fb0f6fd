/*
 * Starts headless Chromium with two pipes and exchanges NUL-terminated JSON messages with it, one
 * request at a time. Each request passes through _call(), which numbers it, writes it and reads
 * until the reply with that number arrives, dropping whatever else comes in. Bytes read beyond
 * that reply stay in buffer_ for the next request. Open() must come first for work on a tab, since
 * it yields the session id that Evaluate() and Call() pass along; an empty id addresses the
 * browser itself.
 */
#include "tests/browser/devtools_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/testing.h"

namespace korvana::testing {
namespace {

// A copy of `fd` numbered 10 or above, so that the child's descriptors 3 and
// 4 are always fresh duplicates.
int High(int fd) {
  // Takes the lowest free number from 10 up, so a pipe end that came as 3 may become 10. dup2() of
  // 3 onto itself would leave close-on-exec set, and the browser would start without it.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

}  // namespace

DevToolsBrowser::DevToolsBrowser(const std::string& profile_dir, const std::string& log_path) {
  int in[2], out[2];  // in: test -> browser; out: browser -> test
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = High(*fd);
  std::vector<std::string> argv = ChromiumCommand(profile_dir);
  argv.push_back("--remote-debugging-pipe");
  argv.push_back("about:blank");
  ChildOptions o;
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.set_env = {"HOME=" + profile_dir};
  o.stderr_path = log_path;
  // Seen from Chromium: it reads commands on 3 and writes replies and events on 4.
  o.fd3 = in[0];
  o.fd4 = out[1];
  // Once the child has its duplicates, this process closes its copies of the child's ends. With
  // out[1] still open here, read() would never report end of file after the browser exits.
  process_ = std::make_unique<ChildProcess>(argv, o);
  ::close(in[0]);
  ::close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  started_ = process_->pid() > 0;
  ::signal(SIGPIPE, SIG_IGN);
}

DevToolsBrowser::~DevToolsBrowser() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

// Returns the whole reply, including one that carries "error" in place of "result"; callers tell
// them apart. Null means a failed write, a closed pipe or a time-out.
Json DevToolsBrowser::_call(const std::string& method, const Json& params,
                            const std::string& session, double seconds) {
  // Numbers are not reused, so a late reply to a call that timed out cannot be taken for the
  // answer to a later one.
  const int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  text.push_back('\0');
  // The constructor ignores SIGPIPE, so writing to a browser that has exited fails here instead of
  // killing the test process.
  if (::write(to_browser_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    size_t end;
    // One read may bring several messages or only part of one; an unfinished tail waits in buffer_
    // until its NUL arrives.
    while ((end = buffer_.find('\0')) != std::string::npos) {
      // Parsing without exceptions turns malformed text into a discarded value, which is_object()
      // rejects.
      Json got = Json::parse(buffer_.substr(0, end), nullptr, false);
      buffer_.erase(0, end + 1);
      if (got.is_object() && got.value("id", -1) == id) return got;  // events are skipped
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{from_browser_, POLLIN, 0};
    // A time-out or an interrupting signal goes back to the deadline check above, which decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_browser_, buf, sizeof buf);
    if (n <= 0) return nullptr;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// `seconds` applies to each of the three steps separately, so the default of 30 can add up to
// about 90.
std::string DevToolsBrowser::Open(const std::string& url, double seconds) {
  Json target = _call("Target.createTarget", {{"url", url}}, "", seconds);
  if (!target.is_object() || !target.contains("result")) return "";
  Json attached = _call("Target.attachToTarget",
                        {{"targetId", target["result"]["targetId"]}, {"flatten", true}}, "", seconds);
  if (!attached.is_object() || !attached.contains("result")) return "";
  const std::string session = attached["result"]["sessionId"];
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Gives false while loading and the address once complete, so only a string counts. A new tab
    // may first hold about:blank, itself complete, which must not pass for the requested page.
    Json state = Evaluate(session, "document.readyState === 'complete' && location.href", 5);
    if (state.is_string() && state != "about:blank") return session;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The reply nests "result" twice: the protocol's envelope, then the JavaScript value's
// description. An expression that throws gives null, as does undefined, which has no "value";
// callers cannot tell these from a failed call.
Json DevToolsBrowser::Evaluate(const std::string& session, const std::string& expression,
                               double seconds) {
  Json r = _call("Runtime.evaluate",
                 {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                 session, seconds);
  if (!r.is_object() || !r.contains("result") || r["result"].contains("exceptionDetails"))
    return nullptr;
  const Json& value = r["result"]["result"];
  return value.contains("value") ? value["value"] : Json(nullptr);
}

Json DevToolsBrowser::Call(const std::string& session, const std::string& method,
                           const Json& params, double seconds) {
  Json r = _call(method, params, session, seconds);
  if (!r.is_object() || !r.contains("result")) return nullptr;
  return r["result"];
}

}  // namespace korvana::testing
