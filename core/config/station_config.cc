#include "core/config/station_config.h"

#include <stdexcept>
#include <string>

#include "core/config/config.h"
#include "port/env.h"

namespace korvana::config {

Json read_station_config() {
  std::string text;
  Status s = Env::Default()->ReadFile(CONFIG_FILE, &text);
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

}  // namespace korvana::config
