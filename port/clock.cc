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

}  // namespace korvana::port
