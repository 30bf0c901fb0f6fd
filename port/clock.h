// The calendar breakdown of a moment, in the station's local time zone or in
// UTC, the same call on every system (localtime_r / gmtime_r on POSIX,
// localtime_s / gmtime_s on Windows).
//
// Plain functions, no state; safe from any thread (the system's
// thread-safe forms are used).
#ifndef KORVANA_PORT_CLOCK_H_
#define KORVANA_PORT_CLOCK_H_

#include <chrono>
#include <ctime>
#include <string>

namespace korvana::port {

// `t` in the local time zone; a zeroed std::tm when the system cannot
// convert it.
std::tm LocalTime(std::time_t t);

// `t` in UTC; a zeroed std::tm when the system cannot convert it.
std::tm UtcTime(std::time_t t);

// `t` in UTC as ISO 8601 to the second: "2026-12-21T11:30:00Z".
std::string UtcIso8601(std::chrono::system_clock::time_point t);

}  // namespace korvana::port

#endif  // KORVANA_PORT_CLOCK_H_
