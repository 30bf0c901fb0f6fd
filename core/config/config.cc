/*
 * Sets up the process's logging and finds the directory of its resource files. Loggers made by
 * named_logger share one sink, which passes each record to a visible output and to an in-memory
 * ring that recent_log_lines reads back. Sinks, the system name and the resource directory are
 * function-local statics, built on first use and kept from then on.
 */
#include "core/config/config.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

#ifndef KORVANA_SOURCE_ROOT
// Without a definition from the build, the fallback is relative to the working directory.
#define KORVANA_SOURCE_ROOT "."
#endif

namespace korvana::config {
namespace {

// Level names as people who read these logs know them: INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "DEBUG"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter by cloning its flags, and the combined sink gives each of its
  // children such a copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern, which compiles the pattern at once and would
  // otherwise take %L as spdlog's own short level.
  f->add_flag<LevelNameFlag>('L');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %L - %v");
  return f;
}

// The last records, for the diagnostics archive.
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> Ring() {
  // One shared ring, so that recent_log_lines reads the very object the sink writes to.
  static auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRecentLogLines);
  return ring;
}

// Standard error; on Windows, when the agent runs without one (a GUI program
// started from the tray, the Start menu or at log-on), the file korvana.log in
// the working directory.
spdlog::sink_ptr Sink() {
  static spdlog::sink_ptr sink = [] {
    spdlog::sink_ptr s;
#ifdef _WIN32
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE || GetFileType(err) == FILE_TYPE_UNKNOWN) {
      // If the file cannot be opened, s stays null and the standard error sink below is used
      // instead.
      try {  // 5 MiB, then korvana.1.log .. korvana.3.log
        s = std::make_shared<spdlog::sinks::rotating_file_sink_mt>("korvana.log", 5 << 20, 3);
      } catch (const spdlog::spdlog_ex&) {
      }
    }
#endif
    if (!s) s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // Every record also goes to the in-memory ring of the last lines.
    auto both = std::make_shared<spdlog::sinks::dist_sink_mt>(
        std::vector<spdlog::sink_ptr>{s, Ring()});
    // Must follow the creation of the combined sink with both children, since the format is handed
    // down to those it holds at that moment.
    both->set_formatter(make_formatter());
    return spdlog::sink_ptr(both);
  }();
  return sink;
}

std::once_flag g_logging_once;

}  // namespace

const std::string& SISTEMA() {
  static const std::string name = [] {
#ifdef _WIN32
    return std::string("Windows");
#else
    struct utsname u {};
    if (::uname(&u) == 0) return std::string(u.sysname);
    return std::string("Linux");
#endif
  }();
  return name;
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto l = std::make_shared<spdlog::logger>(name, Sink());
  l->set_level(spdlog::level::info);
  // Flushing at the lowest level written means each record goes out at once, not left in a buffer
  // if the process dies.
  l->flush_on(spdlog::level::info);
  try {
    spdlog::register_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread may register the same name between the lookup and the registration, which
    // makes spdlog throw; the logger already registered is then the one to share.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}

void setup_logging() {
  std::call_once(g_logging_once, [] {
    auto root = std::make_shared<spdlog::logger>("", Sink());
    root->set_level(spdlog::level::info);
    root->flush_on(spdlog::level::info);
    spdlog::set_default_logger(root);
    spdlog::set_level(spdlog::level::info);
    // Uses named_logger and not logger(), because logger() calls setup_logging and would wait on
    // the once flag being run here.
    named_logger("Korvana");
  });
}

std::vector<std::string> recent_log_lines() {
  // The ring's lines carry the formatter's line end. Only trailing line breaks are removed, so a
  // message of several lines remains one element.
  std::vector<std::string> lines = Ring()->last_formatted();
  for (std::string& l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
  }
  return lines;
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    setup_logging();
    return named_logger("Korvana");
  }();
  return *l;
}

std::filesystem::path executable_dir() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the working directory stands in for the executable's.
  if (ec) return std::filesystem::current_path();
  return p.parent_path();
#endif
}

const std::filesystem::path& resource_dir() {
  static const std::filesystem::path dir = [] {
    auto exe = executable_dir();
    std::error_code ec;
    // The error_code overload does not throw, so a failed check counts as the file being absent.
    if (std::filesystem::exists(exe / "templates" / "index.html", ec)) return exe;
    return std::filesystem::path(KORVANA_SOURCE_ROOT);
  }();
  return dir;
}

// `rel` must be a relative path: joining an absolute one discards the resource directory.
std::filesystem::path resource_path(const std::string& rel) { return resource_dir() / rel; }

}  // namespace korvana::config
