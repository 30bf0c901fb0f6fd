// Korvana: the fiscal station agent's entry. Start-up, in order: constants
// and logging, the station's parts (update checker idle), the fiscal
// service's tables, the fiscal parts (the pending results file and its logs
// directory, the outbox, the empty company registry, the activity log, the
// certificate board, the outage monitor, the fiscal service), the
// HTTP application with both route groups, the server thread on
// 127.0.0.1:4321, and the tray icon on the main thread until "Sair".
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/fiscal_routes/fiscal_parts.h"
#include "api/routes/routes.h"
#include "api/routes/station_parts.h"
#include "core/config/config.h"
#include "core/http/app.h"
#include "core/nfe/service/sobras_certificado.h"
#include "core/nfe/service/tabelas_sefaz.h"
#include "core/nfe/service/validade_certificado.h"
#include "main/command_line.h"
#include "main/platform.h"
#include "main/tray.h"

using namespace korvana;

namespace {

void open_settings() { tray::open_url("http://localhost:" + std::to_string(config::APP_PORT)); }

// Ends the whole process with status 0: requests in progress and every
// thread are cut off, nothing is flushed or waited for.
void exit_app() {
  tray::stop_tray();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = run_command_line(argc, argv)) return *status;

  // 1-2. Logging for the whole process. The constants are fixed in
  // core/config/config.h; the system's name is read once, at its first use
  // (thread-safe), and never changes.
  config::setup_logging();
  platform::start();

  // 3. The station's parts: the update checker (idle) and the authorized
  // origins now, the identity and the printer manager at their first use.
  // They live until the process ends.
  static StationParts* parts = new StationParts;
  // The fiscal service's SEFAZ tables (web-service addresses, trusted roots)
  // are read and checked now: a broken table stops start-up with a clear
  // message.
  try {
    service::carregar_tabelas();
  } catch (const std::exception& e) {
    spdlog::error("Tabelas da SEFAZ inválidas: {}", e.what());
    return 1;
  }

  // 4-5. The fiscal parts (api/fiscal_routes/fiscal_parts.h): the pending
  // results file and its logs directory below the working directory (without
  // them the agent cannot keep emission results, so it does not start), the
  // outbox, the company registry (empty), the recent activity log, the
  // certificate board, the SEFAZ outage monitor and the fiscal service
  // `nfe_service` over them. They live until the process ends (the monitor's
  // probing thread is cut off with it).
  StatusOr<std::unique_ptr<FiscalParts>> opened = FiscalParts::open({});
  if (!opened.ok()) {
    spdlog::error("Não foi possível criar o diretório logs: {}", opened.status().message());
    return 1;
  }
  static FiscalParts* fiscal = opened->release();

  // Certificate copies a killed agent left behind; only when no other agent
  // runs, since its copies may be in use.
  if (!platform::port_taken(config::APP_PORT)) service::remover_sobras_certificado();

  // 6. The HTTP application: the station routes, then the fiscal routes.
  static http::App* app = new http::App;  // lives until the process ends
  routes::register_agent_routes(*app, *parts, *fiscal);
  // The refusals themselves are logged by the origins (bounded per minute).
  parts->authorized_origins().set_listener([](const std::string& origin) {
    tray::show_notice("Pedido de acesso de " + origin + ": abra Configurar para autorizar");
  });
  // A company certificate near or past its end: a tray notice, once a day each.
  fiscal->quadro_certificados().definir_ouvinte_bandeja(
      [](const std::string& aviso) { tray::show_notice(aviso); });

  // 7. The server thread, never waited for. If it cannot listen the agent
  // goes on with its tray and without its HTTP interface.
  std::thread([] {
    Status served = Status::IOError("Address already in use");
    if (!platform::port_taken(config::APP_PORT)) {
      spdlog::info("Servidor HTTP em http://127.0.0.1:{}", config::APP_PORT);
      served = app->listen("127.0.0.1", config::APP_PORT);
    }
    if (!served.ok())
      spdlog::error("O servidor HTTP não pôde escutar em 127.0.0.1:{}: {}", config::APP_PORT,
                    served.message());
  }).detach();

  // 8-9. The tray icon and its event loop on the main thread.
  static const tray::MenuActions actions{open_settings, exit_app};
  if (!tray::run_tray(actions)) {
    spdlog::warn("Nenhuma tela disponível: o agente segue sem ícone na bandeja (encerre com {})",
                 platform::stop_hint());
    platform::wait_forever();
  }
  std::_Exit(0);
}
