// Korvana: the fiscal station agent's entry.
#include <spdlog/spdlog.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api/fiscal_routes/fiscal_routes.h"
#include "api/routes/routes.h"
#include "core/config/config.h"
#include "core/http/app.h"

using namespace korvana;

int main() {
  config::SISTEMA();
  config::setup_logging();
  std::error_code ec;
  std::filesystem::create_directories("logs", ec);
  if (ec) {
    std::cerr << "Falha ao criar o diretório logs: " << ec.message() << "\n";
    return 1;
  }
  static http::App app;
  routes::register_api_routes(app);
  fiscal_routes::register_fiscal_routes(app);
  std::thread([] {
    std::string error;
    if (!app.Listen("127.0.0.1", config::APP_PORT, &error)) std::cerr << error << std::endl;
  }).detach();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
