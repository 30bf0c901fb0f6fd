// Date-times of fiscal documents (dhEmi, dhCont): an instant and the UTC
// offset of a time zone at that instant, from the system's time-zone
// database (never a fixed offset).
//
// Plain values; the time-zone database is loaded once per process and may be
// used from any thread.
#ifndef KORVANA_TOOLKIT_DATA_HORA_H_
#define KORVANA_TOOLKIT_DATA_HORA_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nfe {

inline constexpr const char kFusoBrasilia[] = "America/Sao_Paulo";

struct DataHora {
  std::chrono::sys_seconds instante{};
  std::chrono::seconds deslocamento{};  // UTC offset of the zone at `instante`
  // Local calendar fields.
  int ano = 0, mes = 0, dia = 0;
  // "2026-12-20T16:30:00-03:00".
  std::string Iso() const;
};

// `instante` in the zone (throws nfe::Error when the zone is unknown).
DataHora EmFuso(std::chrono::sys_seconds instante, std::string_view fuso = kFusoBrasilia);
// The current time, to the second, in the zone.
DataHora Agora(std::string_view fuso = kFusoBrasilia);

// The instant a date-time of the layout names ("2026-12-20T16:30:00-03:00":
// exactly 25 characters, the offset's sign written); nullopt for any other
// text. Fields out of their range carry over (day 32 is the next month's 1st).
std::optional<std::chrono::sys_seconds> LerIso(std::string_view texto);

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_DATA_HORA_H_
