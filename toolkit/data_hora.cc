/*
 * Converts between instants and local date-times. EmFuso gets the zone from Zone, takes its offset
 * at the given instant and fills a DataHora; Iso later writes that stored offset without asking
 * the zone again, and Agora feeds EmFuso the clock. LerIso goes the other way from the text alone,
 * relying on the written offset and not on the zone database.
 */
#include "toolkit/data_hora.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#endif

#include "toolkit/error.h"

namespace nfe {

std::string DataHora::Iso() const {
  // Adding the offset gives wall time, whose calendar fields can be read as if it were UTC.
  // Flooring to days keeps the time of day non-negative before 1970 too.
  auto local = instante + deslocamento;
  auto day = std::chrono::floor<std::chrono::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  long off = static_cast<long>(deslocamento.count());
  char sign = off < 0 ? '-' : '+';
  // Hours and minutes are split from the magnitude because the sign is printed apart: -5400 gives
  // '-', 01 and 30.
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

#ifdef _WIN32
// Windows has no IANA database: the text one ships in the folder tzdata/
// beside the executable (KORVANA_TZDATA names another, e.g. a build tree's).
void UsarFusosDoPrograma() {
  static std::once_flag once;
  // The folder must be set before the database is first loaded, hence the call ahead of
  // locate_zone in Zone.
  std::call_once(once, [] {
    if (const char* dir = std::getenv("KORVANA_TZDATA"); dir && *dir) {
      date::set_install(dir);
      return;
    }
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::filesystem::path exe(std::wstring(buf, n));
    const std::u8string dir = (exe.parent_path() / L"tzdata").u8string();
    date::set_install(std::string(dir.begin(), dir.end()));
  });
}
#endif

const date::time_zone* Zone(std::string_view fuso) {
#ifdef _WIN32
  UsarFusosDoPrograma();
#endif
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
  // The local date can differ from the UTC one: 2026-01-01 01:00 UTC at -03:00 gives 31/12/2025.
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

std::optional<std::chrono::sys_seconds> LerIso(std::string_view texto) {
  const std::string s(texto);
  int y, mo, d, h, mi, se, oh, om;
  char sign;
  // sscanf ignores whatever follows its last conversion, so the length check is what refuses
  // trailing text.
  if (s.size() != 25 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &se, &sign,
                  &oh, &om) != 9 ||
      (sign != '+' && sign != '-'))
    return std::nullopt;
  // Months carry over into years first, so that the day count below sees 1 to 12.
  const int meses = y * 12 + (mo - 1);
  const date::sys_days inicio_do_mes{date::year{meses / 12} / date::month(meses % 12 + 1) / 1};
  // Counting days from the 1st lets them carry over: 2026-02-29 is 1 February plus 28 days, 1
  // March.
  const std::chrono::seconds local = (inicio_do_mes + date::days{d - 1}).time_since_epoch() +
                                     std::chrono::hours{h} + std::chrono::minutes{mi} +
                                     std::chrono::seconds{se};
  const std::chrono::seconds deslocamento =
      (std::chrono::hours{oh} + std::chrono::minutes{om}) * (sign == '-' ? -1 : 1);
  // Local time minus offset is UTC: 09:00 at -03:00 gives 12:00.
  return std::chrono::sys_seconds{local - deslocamento};
}

}  // namespace nfe
