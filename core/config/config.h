// The agent's fixed configuration: constants, logging and the resource directory.
//
// Everything here is set once at start (the log ring excepted, see
// recent_log_lines), before any other thread exists, and
// only read afterwards, so it is safe to read from any thread.
#ifndef KORVANA_CORE_CONFIG_CONFIG_H_
#define KORVANA_CORE_CONFIG_CONFIG_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace korvana::config {

inline constexpr int APP_PORT = 4321;
inline constexpr const char* CONFIG_FILE = "station_config.json";
inline constexpr const char* KEY_FILE = "station_identity.key";

// The operating system's name, read once: "Windows", "Linux", or what the
// platform reports elsewhere (uname's sysname).
const std::string& SISTEMA();

// Configures logging for the whole process: level INFO, every record on
// standard error as "YYYY-MM-DD hh:mm:ss,mmm - LEVEL - message" in local time.
// Every logger of the process (spdlog's default one included) shares that
// sink and format. Call once at start; calling again is harmless.
void setup_logging();

// The last kRecentLogLines records every logger of the process wrote (the
// same lines as on standard error or korvana.log, without the line end),
// oldest first: what the diagnostics archive carries. Kept in memory from
// setup_logging() on; empty before. Thread-safe (the ring has its own mutex).
inline constexpr size_t kRecentLogLines = 2000;
std::vector<std::string> recent_log_lines();

// The process's named logger "Korvana". Valid after setup_logging(); lives
// for the process.
spdlog::logger& logger();

// A spdlog logger with the given name that uses the process-wide sink and format.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

// The directory holding the running executable.
std::filesystem::path executable_dir();

// The directory of the program's read-only files (templates, data tables,
// certificates, the update trust anchor): the executable's directory when it
// holds templates/index.html (an installed or packaged agent), otherwise the
// source tree the program was built from (fixed at build time).
const std::filesystem::path& resource_dir();

// `rel` below the resource directory.
std::filesystem::path resource_path(const std::string& rel);

}  // namespace korvana::config

#endif  // KORVANA_CORE_CONFIG_CONFIG_H_
