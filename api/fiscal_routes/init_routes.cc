// "POST /api/fiscal/init": the station's initialisation with company data.
#include <spdlog/spdlog.h>

#include <exception>
#include <string>

#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/init_certificates.h"
#include "core/store/company_registry.h"

namespace korvana::fiscal_routes {

http::Response init_station(const http::Request& request, store::CompanyRegistry& registry,
                            service::QuadroCertificados& quadro, double dias_aviso) {
  const Json body = request.json();
  // Certificates: one of another company (CNPJ root) refuses the whole
  // init; the validity of the others is warned about (`warnings`).
  const InitCertificates certificados = read_init_certificates(body, dias_aviso);
  if (certificados.recusa) {
    spdlog::error("Inicialização recusada: {}", *certificados.recusa);
    return http::Response::json({{"status", "error"}, {"message", *certificados.recusa}}, 400);
  }
  const StatusOr<size_t> count = registry.initialise(body);
  certificados.publicar(quadro, dias_aviso);  // on a failure, the companies before the failing one are registered
  if (!count.ok()) {
    spdlog::error("Falha ao inicializar a estação: {}", count.status().message());
    return http::Response::json({{"status", "error"}, {"message", count.status().message()}}, 500);
  }
  // Only the count is logged: the records carry the companies' secrets.
  spdlog::info("Estação inicializada: {} empresas no registro", *count);
  Json answer = {{"status", "ok"},
                 {"message", "Estação pronta. " + std::to_string(*count) + " empresas carregadas."}};
  if (!certificados.avisos.empty()) answer["warnings"] = certificados.avisos;
  return http::Response::json(answer);
}

void register_init_routes(http::App& app, FiscalParts& fiscal) {
  app.route("POST", "/api/fiscal/init", [&fiscal](const http::Request& r) {
    http::Response answer = init_station(r, fiscal.companies_memory_store(),
                                         fiscal.quadro_certificados(),
                                         fiscal.certificate_warning_days());
    // Emissions a crash left in the outbox are resolved now that their
    // company's certificate is known again.
    if (answer.status == 200) fiscal.start_outbox_recovery(r.json());
    return answer;
  });
}

}  // namespace korvana::fiscal_routes
