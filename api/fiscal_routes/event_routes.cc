// "POST /api/fiscal/cce", "POST /api/fiscal/cancel" and
// "POST /api/fiscal/inutilization": the fiscal events on issued documents and
// number ranges.
//
// Each route turns the request's keys into the service's event request (only
// the keys the request carries, plus environment 2 and, for a correction
// letter, sequence 1 when missing), has the fiscal service carry the event
// out, archives the event XML of an authorized cancellation or correction
// letter, and answers in its own shape. Event results are never put in the
// pending results store. No lock is held while the service runs.
//
// The three routes differ only in the values of their row in kEventRoutes;
// one handler body serves them all.
#include <exception>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "api/fiscal_routes/activity_hook.h"
#include "core/store/company_registry.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/status_answer.h"
#include "core/store/xml_archive.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/nfe_service.h"

namespace korvana::fiscal_routes {

namespace {

// A request key and its name in the service's event request.
struct EventField {
  const char* request_key;
  const char* event_key;
};

// One event route: its path, the builder the service runs, the request keys
// it takes, and the words and keys of its answer.
struct EventRoute {
  const char* path;
  const std::type_info& builder;
  EventField fields[6];      // up to the first with a null request_key
  bool sequence_default;     // "sequencia" 1 when the request has none
  const char* done_status;   // the answer's "status" when authorized
  const char* protocol_key;  // the answer's key for the protocol
  const char* xml_key;       // the answer's key for the event XML
  const char* archive_type;  // the archive's event type, or null: not archived
};

// Every route also takes "environment" (homologation when missing, as the
// service reads it).
const EventRoute kEventRoutes[] = {
    {"/api/fiscal/cce", typeid(eventos::CCeBuilder),
     {{"accessKey", "chave"}, {"sequence", "sequencia"}, {"correctionText", "correcao"}},
     true, "authorized", "protocol", "xmlBase64", "CCE"},
    {"/api/fiscal/cancel", typeid(eventos::CancelamentoBuilder),
     {{"accessKey", "chave"}, {"protocol", "protocolo"}, {"justification", "justificativa"}},
     false, "canceled", "cancelProtocol", "cancelXmlBase64", "CANCELED"},
    {"/api/fiscal/inutilization", typeid(eventos::InutilizacaoBuilder),
     {{"year", "ano"},
      {"model", "modelo"},
      {"series", "serie"},
      {"initialNumber", "numeroInicial"},
      {"finalNumber", "numeroFinal"},
      {"justification", "justificativa"}},
     false, "inutilized", "protocol", "xmlBase64", nullptr},
};

// The event request: "environment" and each key of the route the body
// carries, under its event name.
Json BuildEventRequest(const Json& body, const EventRoute& route) {
  Json event = Json::object();
  if (body.is_object() && body.contains("environment")) event["environment"] = body["environment"];
  for (const EventField& f : route.fields) {
    if (f.request_key == nullptr) break;
    if (body.is_object() && body.contains(f.request_key)) event[f.event_key] = body[f.request_key];
  }
  if (route.sequence_default && !event.contains("sequencia")) event["sequencia"] = 1;
  return event;
}

http::Response RunEvent(const http::Request& request, const EventRoute& route) {
  const Json body = request.json();
  const std::string company_id = text_or(body, "companyId", "");
  auto company = store::find_company(company_id);
  if (!company) return error_answer(400, "Empresa não carregada.");
  try {
    const Json event = BuildEventRequest(body, route);
    Json result =
        service::nfe_service.processar_evento(*company, event, std::type_index(route.builder));
    if (result.value("status", "") == "error") return http::Response::Json(result, 400);

    const bool authorized = result.value("status", "") == "authorized";
    Json xml = result.contains("xmlBase64") ? result["xmlBase64"] : Json("");
    Json answer = Json::object();
    answer["status"] = authorized ? route.done_status : "rejected";
    answer[route.protocol_key] = result.contains("protocol") ? result["protocol"] : Json("");
    answer[route.xml_key] = xml;
    answer["sefaz"] = result.contains("sefaz") ? result["sefaz"] : Json::object();

    if (authorized && route.archive_type != nullptr) {
      // The sequence names only a correction letter's file.
      StatusOr<std::optional<std::string>> arquivo = store::salvar_xml_em_disco(
          store::pending_store().env(), company_id, text_or(body, "accessKey", ""), as_text(xml),
          std::string(route.archive_type), text_or(event, "sequencia", ""));
      if (!arquivo.ok()) return failure_answer(arquivo.status());
    }
    return http::Response::Json(answer, 200);
  } catch (const std::exception& e) {
    return error_answer(500, e.what());
  }
}

}  // namespace

void register_event_routes(http::App& app) {
  // Every call is one entry of the recent activity (activity_hook.h).
  for (const EventRoute& route : kEventRoutes)
    app.Route("POST", route.path,
              com_atividade(operacao_do_evento(route.builder),
                            [&route](const http::Request& r) { return RunEvent(r, route); }));
}

}  // namespace korvana::fiscal_routes
