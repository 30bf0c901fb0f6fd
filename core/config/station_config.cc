/*
 * Reads the station settings as one JSON object and picks single numbers out of it. The overloads
 * without env and path end up in those that take them, with the default environment and
 * CONFIG_FILE. read_station_config throws on a bad file, while number_setting catches that and
 * gives its fallback, so a damaged file does not stop a caller that wants a threshold.
 */
#include "core/config/station_config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/config/config.h"
#include "port/env.h"

namespace korvana::config {

Json read_station_config() { return read_station_config(Env::Default(), CONFIG_FILE); }

Json read_station_config(Env* env, const std::string& path) {
  std::string text;
  Status s = env->ReadFile(path, &text);
  // Only a missing file gets this default; another read failure throws, so it is not mistaken for
  // empty settings.
  if (s.IsNotFound()) return Json{{"printer_name", ""}};
  if (!s.ok()) throw std::runtime_error(s.message());
  Json value;
  try {
    value = Json::parse(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(CONFIG_FILE) + " inválido: " + e.what());
  }
  if (!value.is_object()) {
    throw std::runtime_error(std::string(CONFIG_FILE) + " não contém um objeto JSON");
  }
  return value;
}

double number_setting(const char* key, double fallback, double min, double max) {
  return number_setting(Env::Default(), CONFIG_FILE, key, fallback, min, max);
}

double number_setting(Env* env, const std::string& path, const char* key, double fallback,
                      double min, double max) {
  Json cfg;
  try {
    cfg = read_station_config(env, path);
  } catch (const std::exception&) {
    return fallback;
  }
  auto it = cfg.find(key);
  // A number in quotes, such as "45", is not converted and gives the fallback.
  if (it == cfg.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  // Only the stored value is clamped; the fallback is returned as given. With bounds 0 and 365,
  // 400 becomes 365. std::clamp needs min <= max.
  return std::isfinite(v) ? std::clamp(v, min, max) : fallback;
}

double certificate_warning_days() {
  return number_setting("certificate_expiry_warning_days", 30, 0, 365);
}

double contingency_warning_hours() {
  return number_setting("contingency_age_warning_hours", 24, 0, 8760);
}

// Repeats the key, default and bounds of the overload without parameters, so the two must change
// together.
double certificate_warning_days(Env* env, const std::string& path) {
  return number_setting(env, path, "certificate_expiry_warning_days", 30, 0, 365);
}

double contingency_warning_hours(Env* env, const std::string& path) {
  return number_setting(env, path, "contingency_age_warning_hours", 24, 0, 8760);
}

}  // namespace korvana::config
