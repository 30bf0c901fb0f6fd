// "POST /api/fiscal/cce", "POST /api/fiscal/cancel" and
// "POST /api/fiscal/inutilization": the fiscal events on issued documents and
// number ranges.
//
// Each route reads its body into the event's request record
// (core/nfe/registros/pedido_evento.h), has the fiscal service carry the
// event out, archives the event XML of an authorized cancellation or
// correction letter, and answers in its own shape (fiscal_answer.h). Event
// results are never put in the pending results store. No lock is held while
// the service runs.
//
// The three routes differ only in the values of their row in kEventRoutes;
// one handler body serves them all.
#include <exception>
#include <string>
#include <typeinfo>
#include <variant>

#include "api/fiscal_routes/activity_hook.h"
#include "api/fiscal_routes/fiscal_answer.h"
#include "core/store/company_registry.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/status_answer.h"
#include "core/store/xml_archive.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/service/nfe_service.h"

namespace korvana::fiscal_routes {

namespace {

// One event route: its path, the builder type that names the event kind (for
// the activity record), how its body is read, the shape of its answer and
// the archive's event type (null: not archived).
struct EventRoute {
  const char* path;
  const std::type_info& builder;
  registros::PedidoEvento (*read)(const Json& body);
  FiscalOperation operation;
  const char* archive_type;
};

registros::PedidoEvento ReadCancellation(const Json& b) { return registros::ler_cancelamento(b); }
registros::PedidoEvento ReadCorrection(const Json& b) { return registros::ler_carta_correcao(b); }
registros::PedidoEvento ReadInutilization(const Json& b) { return registros::ler_inutilizacao(b); }

const EventRoute kEventRoutes[] = {
    {"/api/fiscal/cce", typeid(eventos::CCeBuilder), ReadCorrection,
     FiscalOperation::kCorrectionLetter, "CCE"},
    {"/api/fiscal/cancel", typeid(eventos::CancelamentoBuilder), ReadCancellation,
     FiscalOperation::kCancellation, "CANCELED"},
    {"/api/fiscal/inutilization", typeid(eventos::InutilizacaoBuilder), ReadInutilization,
     FiscalOperation::kInutilization, nullptr},
};

http::Response RunEvent(FiscalParts& fiscal, const http::Request& request,
                        const EventRoute& route) {
  const Json body = request.json();
  const std::string company_id = text_or(body, "companyId", "");
  auto company = fiscal.companies_memory_store().find(company_id);
  if (!company) return error_answer(400, "Empresa não carregada.");
  try {
    const registros::PedidoEvento event = route.read(body);
    const registros::FiscalResult result =
        fiscal.nfe_service().processar_evento(registros::ler_empresa(*company), event);
    if (result.autorizado() && route.archive_type != nullptr) {
      // The sequence names only a correction letter's file.
      const auto* carta = std::get_if<registros::PedidoCartaCorrecao>(&event);
      StatusOr<std::optional<std::string>> arquivo = store::salvar_xml_em_disco(
          fiscal.env(), company_id, text_or(body, "accessKey", ""),
          result.xml_base64, std::string(route.archive_type),
          carta ? carta->sequencia_texto : "");
      if (!arquivo.ok()) return failure_answer(arquivo.status());
    }
    return fiscal_response(result, route.operation);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

}  // namespace

void register_event_routes(http::App& app, FiscalParts& fiscal) {
  // Every call is one entry of the recent activity (activity_hook.h).
  for (const EventRoute& route : kEventRoutes)
    app.route("POST", route.path,
              com_atividade(fiscal.companies_memory_store(), operacao_do_evento(route.builder),
                            [&fiscal, &route](const http::Request& r) {
                              return RunEvent(fiscal, r, route);
                            }));
}

}  // namespace korvana::fiscal_routes
