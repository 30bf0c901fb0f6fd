#include "toolkit/data_hora.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <stdexcept>

#include "toolkit/error.h"

namespace nfe {

std::string DataHora::Iso() const {
  auto local = instante + deslocamento;
  auto day = std::chrono::floor<std::chrono::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  long off = static_cast<long>(deslocamento.count());
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld%c%02ld:%02ld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                sign, off / 3600, (off % 3600) / 60);
  return buf;
}

namespace {

const date::time_zone* Zone(std::string_view fuso) {
  try {
    return date::locate_zone(fuso);
  } catch (const std::exception& e) {
    throw Error("Fuso horário desconhecido: '" + std::string(fuso) + "' (" + e.what() + ")");
  }
}

}  // namespace

DataHora EmFuso(std::chrono::sys_seconds instante, std::string_view fuso) {
  // The zone of every emission is looked up once; zones live as long as the
  // process's time-zone database.
  static const date::time_zone* const brasilia = Zone(kFusoBrasilia);
  const date::time_zone* zone = fuso == kFusoBrasilia ? brasilia : Zone(fuso);
  DataHora r;
  r.instante = instante;
  r.deslocamento = zone->get_info(instante).offset;
  auto day = std::chrono::floor<std::chrono::days>(instante + r.deslocamento);
  date::year_month_day ymd{day};
  r.ano = static_cast<int>(ymd.year());
  r.mes = static_cast<int>(static_cast<unsigned>(ymd.month()));
  r.dia = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return r;
}

DataHora Agora(std::string_view fuso) {
  return EmFuso(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), fuso);
}

}  // namespace nfe
