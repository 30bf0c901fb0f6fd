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
#include <iterator>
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

registros::PedidoEvento read_cancellation(const Json& b) { return registros::ler_cancelamento(b); }
registros::PedidoEvento read_correction(const Json& b) { return registros::ler_carta_correcao(b); }
registros::PedidoEvento read_inutilization(const Json& b) { return registros::ler_inutilizacao(b); }

const EventRoute kEventRoutes[] = {
    {"/api/fiscal/cce", typeid(eventos::CCeBuilder), read_correction,
     FiscalOperation::kCorrectionLetter, "CCE"},
    {"/api/fiscal/cancel", typeid(eventos::CancelamentoBuilder), read_cancellation,
     FiscalOperation::kCancellation, "CANCELED"},
    {"/api/fiscal/inutilization", typeid(eventos::InutilizacaoBuilder), read_inutilization,
     FiscalOperation::kInutilization, nullptr},
};

http::Response run_event(FiscalParts& fiscal, const http::Request& request,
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


// The three handlers, each one row of the table.
http::Response correction_letter(FiscalParts& fiscal, const http::Request& request) {
  return run_event(fiscal, request, kEventRoutes[0]);
}
http::Response cancel_document(FiscalParts& fiscal, const http::Request& request) {
  return run_event(fiscal, request, kEventRoutes[1]);
}
http::Response inutilization_document(FiscalParts& fiscal, const http::Request& request) {
  return run_event(fiscal, request, kEventRoutes[2]);
}

}  // namespace

void register_event_routes(http::App& app, FiscalParts& fiscal) {
  using Handler = http::Response (*)(FiscalParts&, const http::Request&);
  // In the table's order.
  const Handler handlers[] = {correction_letter, cancel_document, inutilization_document};
  // Every call is one entry of the recent activity (activity_hook.h).
  for (size_t i = 0; i < std::size(kEventRoutes); ++i) {
    const Handler handler = handlers[i];
    app.route("POST", kEventRoutes[i].path,
              com_atividade(fiscal.companies_memory_store(), fiscal.activity_log(),
                            operacao_do_evento(kEventRoutes[i].builder),
                            [&fiscal, handler](const http::Request& r) { return handler(fiscal, r); }));
  }
}

}  // namespace korvana::fiscal_routes
