// The station's settings file, station_config.json in the working directory:
// one JSON object written by "POST /api/config" (the printer choice and any
// other station setting). It is read whole at every use; nothing is cached.
//
// Keys read by the agent:
//   printer_name                  the chosen printer (modules/printer)
//   sefaz_outage_memory           false switches the outage memory off
//                                 (core/nfe/service/monitor_sefaz.h); on when
//                                 absent or not a boolean
//   sefaz_probe_interval_seconds  seconds between two probes of a SEFAZ known
//                                 to be down; 30 when absent or not a number,
//                                 brought into [0.1, 3600]
//   certificate_expiry_warning_days  days before a company certificate's
//                                 end from which the agent warns (init
//                                 answer, home page, status, tray); 30 when
//                                 absent or not a number, brought into [0, 365]
//   contingency_age_warning_hours hours after which a contingency document
//                                 not yet transmitted is warned about; 24
//                                 when absent or not a number, brought into
//                                 [0, 8760]
//
// Thread-safety: the file is replaced atomically by its writer, so any
// thread may read it at any time.
#ifndef KORVANA_CORE_CONFIG_STATION_CONFIG_H_
#define KORVANA_CORE_CONFIG_STATION_CONFIG_H_

#include <string>

#include "core/config/json.h"

namespace korvana {
class Env;
}

namespace korvana::config {

// The settings object: {"printer_name": ""} when the file does not exist.
// Throws std::runtime_error when the file cannot be read, is not JSON, or
// holds something other than an object.
Json read_station_config();
// The same for the settings file at `path` of `env`.
Json read_station_config(Env* env, const std::string& path);

// The number under `key` of the settings, brought into [min, max]; `fallback`
// when the file cannot be read, or the key is absent or not a finite number.
double number_setting(const char* key, double fallback, double min, double max);

// The same from the settings file at `path` of `env`.
double number_setting(Env* env, const std::string& path, const char* key, double fallback,
                      double min, double max);

// certificate_expiry_warning_days and contingency_age_warning_hours (above),
// from the working directory's file or from `path` of `env`.
double certificate_warning_days();
double contingency_warning_hours();
double certificate_warning_days(Env* env, const std::string& path);
double contingency_warning_hours(Env* env, const std::string& path);

}  // namespace korvana::config

#endif  // KORVANA_CORE_CONFIG_STATION_CONFIG_H_
