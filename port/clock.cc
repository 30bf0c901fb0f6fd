/*
 * Wraps the platform's calendar conversions in one helper that picks local time or UTC, and
 * formats UTC moments as text.
 */
#include "port/clock.h"

namespace korvana::port {
namespace {

std::tm Breakdown(std::time_t t, bool local) {
  std::tm tm{};
#ifdef _WIN32
  (void)(local ? localtime_s(&tm, &t) : gmtime_s(&tm, &t));
#else
  (void)(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm));
#endif
  return tm;
}

}  // namespace

std::tm LocalTime(std::time_t t) { return Breakdown(t, true); }

std::tm UtcTime(std::time_t t) { return Breakdown(t, false); }

std::string UtcIso8601(std::chrono::system_clock::time_point t) {
  // Conversion to time_t loses the fraction of a second; the resulting 20 characters and
  // terminator fit in `buf`.
  const std::tm tm = UtcTime(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace korvana::port
