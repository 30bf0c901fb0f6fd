// The web origins a station allows to use its API from a browser, kept in a
// file of the working directory, and the origins that asked without being
// allowed.
//
// The file (kOriginsFile) is plain UTF-8 text, one origin per line, as a
// browser writes it in its Origin header: scheme "http" or "https", host, and
// the port when it is not the scheme's default ("https://pdv.example.com",
// "http://localhost:3000"). Blank lines and lines starting with '#' are
// ignored; a line that is not an origin is skipped with a warning. An
// installer may write it; the agent rewrites it (atomically) only through
// authorize() and remove(), i.e. the home page's protected actions and the
// command line, never from an ordinary API route.
//
// Thread-safety: every method may be called from any thread. The file is read
// again at each check, so edits made while the agent runs apply at once.
#ifndef KORVANA_CORE_HTTP_ORIGINS_H_
#define KORVANA_CORE_HTTP_ORIGINS_H_

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "port/env.h"

namespace korvana::http {

inline constexpr const char* kOriginsFile = "allowed_origins.txt";

// The origin in the form browsers send ("HTTPS://Loja.Example:443/" gives
// "https://loja.example"); nothing when `text` is not an http(s) origin
// ("null", a path, user info, a query, a bad host or port).
std::optional<std::string> normalize_origin(std::string_view text);

// The origins of a file's text, in order, without repeats.
std::vector<std::string> parse_origins(std::string_view text);

// Adds (allow) or removes `origin` in the file at `path`, keeping its other
// lines; the file is created when missing. Fails for a text that is not an
// origin.
Status edit_origins_file(Env* env, const std::string& path, const std::string& origin,
                         bool allow);

struct AskedOrigin {
  std::string origin;
  std::string when;  // local time of the last refused request, "2026-12-21 09:15:02"
};

class AuthorizedOrigins {
 public:
  // `env` must outlive the object.
  AuthorizedOrigins(Env* env, std::string path);

  bool allowed(const std::string& origin) const;
  std::vector<std::string> list() const;

  // Remembers that `origin` was refused `at` that moment, only while the
  // agent runs: the first kMaxAsked origins to ask are kept (later ones are
  // not listed until an authorization frees a place), each with the time of
  // its latest refusal. Calls the listener when an origin joins the list.
  // Logs a refusal once per origin within each kRefusalLogWindow, for at most
  // kMaxLoggedPerWindow origins; the refusals past those are summed up in
  // one line when the window is over (logged with the first refusal after
  // it, by the next asked(), or by flush_refusal_log()).
  void note_refused(const std::string& origin,
                    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
  // Logs the summary of a window that is over at `now`, if it has one.
  void flush_refusal_log(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Refused origins not authorized since, the most recent first. Logs the
  // summary of a window that is over.
  std::vector<AskedOrigin> asked() const;
  void set_listener(std::function<void(const std::string& origin)> on_listed);

  Status authorize(const std::string& origin);
  Status remove(const std::string& origin);

  static constexpr size_t kMaxAsked = 50;
  static constexpr std::chrono::seconds kRefusalLogWindow{60};
  static constexpr size_t kMaxLoggedPerWindow = 10;

 private:
  struct AskedEntry {
    std::string origin;
    std::chrono::system_clock::time_point when;
  };
  // The refusals of one window, for the log.
  struct RefusalWindow {
    std::chrono::system_clock::time_point start;
    std::unordered_set<std::string> logged;  // at most kMaxLoggedPerWindow
    std::unordered_set<std::string> unlogged;  // at most kMaxCountedOrigins
    size_t unlogged_refusals = 0;
    bool open = false;
  };
  static constexpr size_t kMaxCountedOrigins = 50000;

  void log_refusal(const std::string& origin, std::chrono::system_clock::time_point at);
  void close_window(std::chrono::system_clock::time_point now) const;

  Env* const env_;
  const std::string path_;
  mutable std::mutex mu_;  // guards asked_, window_, listener_ and file edits
  std::deque<AskedEntry> asked_;  // the most recent refusal first
  mutable RefusalWindow window_;
  std::function<void(const std::string&)> listener_;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_ORIGINS_H_
