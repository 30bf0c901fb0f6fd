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
// Each route is one row of kEventRoutes: its path, its handler (which reads
// the body into its event's request) and the values the shared steps take
// from the row.
#include <exception>
#include <string>
#include <typeinfo>
#include <variant>

#include "api/fiscal_routes/activity_hook.h"
#include "api/fiscal_routes/fiscal_answer.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/status_answer.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_evento.h"
#include "core/nfe/service/nfe_service.h"
#include "core/store/company_registry.h"
#include "core/store/pending_store.h"
#include "core/store/xml_archive.h"

namespace korvana::fiscal_routes {

namespace {

struct EventRoute;
using EventHandler = http::Response (*)(FiscalParts& fiscal, const http::Request& request,
                                        const EventRoute& route);
using EventReader = registros::PedidoEvento (*)(const Json& body);

// One event route: its path, its handler, the builder type that names the
// event kind (for the activity record), the shape of its answer and the
// archive's event type (null: not archived).
struct EventRoute {
  const char* path;
  EventHandler handler;
  const std::type_info& builder;
  FiscalOperation operation;
  const char* archive_type;
};

// The steps every event route takes, with its body read by `read`.
http::Response run_event(FiscalParts& fiscal, const http::Request& request,
                         const EventRoute& route, EventReader read) {
  const Json body = request.json();
  const std::string company_id = text_or(body, "companyId", "");
  auto company = fiscal.companies_memory_store().find(company_id);
  if (!company) return error_answer(400, "Empresa não carregada.");
  try {
    const registros::PedidoEvento event = read(body);
    const registros::FiscalResult result =
        fiscal.nfe_service().processar_evento(*company, event);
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


// The three handlers, each in its row of the table.
http::Response correction_letter(FiscalParts& fiscal, const http::Request& request,
                                 const EventRoute& route) {
  return run_event(fiscal, request, route, [](const Json& body) -> registros::PedidoEvento {
    return registros::ler_carta_correcao(body);
  });
}
http::Response cancel_document(FiscalParts& fiscal, const http::Request& request,
                               const EventRoute& route) {
  return run_event(fiscal, request, route, [](const Json& body) -> registros::PedidoEvento {
    return registros::ler_cancelamento(body);
  });
}
http::Response inutilization_document(FiscalParts& fiscal, const http::Request& request,
                                      const EventRoute& route) {
  return run_event(fiscal, request, route, [](const Json& body) -> registros::PedidoEvento {
    return registros::ler_inutilizacao(body);
  });
}

const EventRoute kEventRoutes[] = {
    {"/api/fiscal/cce", correction_letter, typeid(eventos::CCeBuilder),
     FiscalOperation::kCorrectionLetter, "CCE"},
    {"/api/fiscal/cancel", cancel_document, typeid(eventos::CancelamentoBuilder),
     FiscalOperation::kCancellation, "CANCELED"},
    {"/api/fiscal/inutilization", inutilization_document, typeid(eventos::InutilizacaoBuilder),
     FiscalOperation::kInutilization, nullptr},
};

}  // namespace

void register_event_routes(http::App& app, FiscalParts& fiscal) {
  // Every call is one entry of the recent activity (activity_hook.h).
  for (const EventRoute& route : kEventRoutes) {
    app.route("POST", route.path,
              com_atividade(fiscal.companies_memory_store(), fiscal.activity_log(),
                            operacao_do_evento(route.builder),
                            [&fiscal, &route](const http::Request& r) {
                              return route.handler(fiscal, r, route);
                            }));
  }
}

}  // namespace korvana::fiscal_routes
