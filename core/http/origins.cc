/*
 * Brings web origins to one normal form and compares origins in that form, whether they come from
 * the file, a caller or a browser, so different spellings in the file do not matter.
 * AuthorizedOrigins adds a memory of refusals: note_refused() feeds both the list that asked()
 * returns and a log window that limits the warnings. A window that is over stays open until the
 * next refusal, asked() or flush_refusal_log() closes it. One mutex guards that memory and the
 * file edits, while checks read the file without taking it.
 */
#include "core/http/origins.h"
#include "core/http/header_text.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>

#include "port/clock.h"

namespace korvana::http {
namespace {

// Expects a host in lower case and without its port; an uppercase letter is refused. 253 is the
// longest a DNS name can be in text form. Brackets need something between them, so "[]" fails.
bool host_ok(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[')  // IPv6 literal
    return h.size() > 2 && h.back() == ']' &&
           h.substr(1, h.size() - 2).find_first_not_of("0123456789abcdef:.") == std::string::npos;
  if (h.front() == '.' || h.front() == '-') return false;
  return h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos;
}

std::string time_text(std::chrono::system_clock::time_point at) {
  const std::tm tm = port::LocalTime(std::chrono::system_clock::to_time_t(at));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

const char* kHeader =
    "# Origens web autorizadas a usar a API do agente Korvana desta estação,\n"
    "# uma por linha, como o navegador as envia: https://pdv.exemplo.com.br\n";

}  // namespace

std::optional<std::string> normalize_origin(std::string_view text) {
  std::string s = ascii_lower(trim_space(text));
  if (!s.empty() && s.back() == '/') s.pop_back();
  std::string scheme;
  if (s.rfind("http://", 0) == 0) scheme = "http";
  else if (s.rfind("https://", 0) == 0) scheme = "https";
  else return std::nullopt;
  std::string_view rest = std::string_view(s).substr(scheme.size() + 3);
  if (rest.find_first_of("/?#@ \\") != std::string_view::npos) return std::nullopt;
  std::string_view host = rest, port;
  size_t colon = rest.rfind(':');
  // In "[::1]" a bracket follows the last colon, so that colon belongs to the address and there is
  // no port. In "[::1]:8080" none follows, and the port is 8080.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // At most five digits reach std::stoi, so the value cannot exceed 99999 and the call cannot
    // throw.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
    if ((scheme == "http" && n == 80) || (scheme == "https" && n == 443)) port = {};
  }
  if (!host_ok(host)) return std::nullopt;
  std::string out = scheme + "://" + std::string(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

std::vector<std::string> parse_origins(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto origin = normalize_origin(line);
    if (!origin) {
      spdlog::warn("Linha ignorada em {}: não é uma origem web: {}", kOriginsFile, line);
      continue;
    }
    if (std::find(out.begin(), out.end(), *origin) == out.end()) out.push_back(*origin);
  }
  return out;
}

Status edit_origins_file(Env* env, const std::string& path, const std::string& origin,
                         bool allow) {
  auto wanted = normalize_origin(origin);
  if (!wanted) return Status::InvalidArgument("não é uma origem web (ex.: https://pdv.exemplo.com.br): " + origin);
  std::string text;
  Status s = env->ReadFile(path, &text);
  // Only a missing file counts as a new one. Another read error stops here, before the write could
  // replace lines that were not read.
  if (!s.ok() && !s.IsNotFound()) return s;
  if (!s.ok()) text = kHeader;
  // Keep the other lines (comments included) as they are.
  std::string out;
  bool present = false;
  size_t start = 0;
  // Strictly less, unlike parse_origins(): an empty line counted after the final newline would be
  // written back, and the file would grow with each edit.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    std::string_view t = trim_space(line);
    if (!t.empty() && t.front() != '#' && normalize_origin(t) == wanted) {
      // A removal drops every spelling of the origin. An addition keeps the first match as it is
      // written and drops later repeats.
      if (!allow || present) continue;
      present = true;
    }
    out += line + "\n";
  }
  if (allow && !present) out += *wanted + "\n";
  // Removing from a missing file also ends here: the text is still kHeader, so no file is created.
  if (out == text) return Status::OK();
  return env->WriteFileAtomic(path, out);
}

AuthorizedOrigins::AuthorizedOrigins(Env* env, std::string path)
    : env_(env), path_(std::move(path)) {}

std::vector<std::string> AuthorizedOrigins::list() const {
  std::string text;
  // A file that cannot be read gives an empty list, so allowed() then refuses every origin.
  if (!env_->ReadFile(path_, &text).ok()) return {};
  return parse_origins(text);
}

bool AuthorizedOrigins::allowed(const std::string& origin) const {
  auto o = normalize_origin(origin);
  if (!o || *o != origin) return false;  // browsers send the normal form only
  const auto all = list();
  return std::find(all.begin(), all.end(), *o) != all.end();
}

void AuthorizedOrigins::note_refused(const std::string& origin,
                                     std::chrono::system_clock::time_point at) {
  auto o = normalize_origin(origin);
  if (!o) return;
  // Copied under the lock and called after it is released, so that a listener may call asked() or
  // authorize() without deadlocking on mu_.
  std::function<void(const std::string&)> tell;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Comes before the list is looked at, so refusals of origins that find no place in it are
    // logged or counted too.
    log_refusal(*o, at);
    auto it = std::find_if(asked_.begin(), asked_.end(),
                           [&](const AskedEntry& a) { return a.origin == *o; });
    if (it != asked_.end()) {
      asked_.erase(it);
      asked_.push_front(AskedEntry{*o, at});
    } else if (asked_.size() < kMaxAsked) {
      asked_.push_front(AskedEntry{*o, at});
      tell = listener_;
    }
  }
  if (tell) tell(*o);
}

// Needs mu_ held. The first refusal opens the window, and one that comes kRefusalLogWindow or more
// after that start closes it before being counted in a new one.
void AuthorizedOrigins::log_refusal(const std::string& origin,
                                     std::chrono::system_clock::time_point at) {
  if (window_.open && at - window_.start >= kRefusalLogWindow) close_window(at);
  if (!window_.open) {
    window_.open = true;
    window_.start = at;
  }
  if (window_.logged.count(origin)) return;  // once per window
  if (window_.logged.size() < kMaxLoggedPerWindow) {
    window_.logged.insert(origin);
    spdlog::warn("A origem {} pediu acesso e não está autorizada", origin);
    return;
  }
  ++window_.unlogged_refusals;
  if (window_.unlogged.size() < kMaxCountedOrigins) window_.unlogged.insert(origin);
}

void AuthorizedOrigins::close_window(std::chrono::system_clock::time_point now) const {
  if (window_.unlogged_refusals > 0) {
    const bool all = window_.unlogged.size() < kMaxCountedOrigins;
    // The end is capped at the window's length: a window closed 90 s after its start is still
    // reported as 60 s long.
    spdlog::warn("Mais {} pedidos de acesso recusados, de {}{} outras origens, entre {} e {}",
                 window_.unlogged_refusals, all ? "" : "mais de ", window_.unlogged.size(),
                 time_text(window_.start),
                 time_text(std::min(now, window_.start + kRefusalLogWindow)));
  }
  window_ = RefusalWindow{};
}

void AuthorizedOrigins::flush_refusal_log(std::chrono::system_clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (window_.open && now - window_.start >= kRefusalLogWindow) close_window(now);
}

std::vector<AskedOrigin> AuthorizedOrigins::asked() const {
  const auto all = list();
  std::lock_guard<std::mutex> l(mu_);
  const auto now = std::chrono::system_clock::now();
  if (window_.open && now - window_.start >= kRefusalLogWindow) close_window(now);
  std::vector<AskedOrigin> out;
  // Hides origins added to the file by hand, which authorize() had no chance to erase from asked_.
  for (const auto& a : asked_)
    if (std::find(all.begin(), all.end(), a.origin) == all.end())
      out.push_back(AskedOrigin{a.origin, time_text(a.when)});
  return out;
}

// A note_refused() on another thread may have copied the old listener already, so that one can
// still be called after this returns.
void AuthorizedOrigins::set_listener(std::function<void(const std::string&)> on_first_refusal) {
  std::lock_guard<std::mutex> l(mu_);
  listener_ = std::move(on_first_refusal);
}

Status AuthorizedOrigins::authorize(const std::string& origin) {
  // Held across the whole read, change and write, so that two edits through this object cannot
  // undo each other.
  std::lock_guard<std::mutex> l(mu_);
  Status s = edit_origins_file(env_, path_, origin, true);
  // An authorized origin no longer holds a place among those that asked.
  const auto o = normalize_origin(origin);
  if (s.ok() && o)
    asked_.erase(std::remove_if(asked_.begin(), asked_.end(),
                                [&](const AskedEntry& a) { return a.origin == *o; }),
                 asked_.end());
  return s;
}

Status AuthorizedOrigins::remove(const std::string& origin) {
  std::lock_guard<std::mutex> l(mu_);
  return edit_origins_file(env_, path_, origin, false);
}

}  // namespace korvana::http
