// Date-times of fiscal documents (dhEmi, dhCont): an instant and the UTC
// offset of a time zone at that instant, from the system's time-zone
// database (never a fixed offset).
//
// Plain values; the time-zone database is loaded once per process and may be
// used from any thread.
#ifndef KORVANA_TOOLKIT_DATA_HORA_H_
#define KORVANA_TOOLKIT_DATA_HORA_H_

#include <chrono>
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

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_DATA_HORA_H_
