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
#include <exception>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/fiscal_routes/company_registry.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "api/fiscal_routes/route_values.h"
#include "api/fiscal_routes/xml_archive.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/nfe_service.h"

namespace korvana::fiscal_routes {

namespace {

struct Mapping {
  const char* request_key;
  const char* event_key;
};

// The event request: each listed key the body carries, under its event name.
Json BuildEventRequest(const Json& body, const std::vector<Mapping>& mappings,
                       bool sequence_default) {
  Json event = Json::object();
  for (const auto& m : mappings) {
    if (body.is_object() && body.contains(m.request_key)) event[m.event_key] = body[m.request_key];
  }
  if (!event.contains("environment")) event["environment"] = 2;
  if (sequence_default && !event.contains("sequencia")) event["sequencia"] = 1;
  return event;
}

enum class Kind { kCce, kCancel, kInutilization };

http::Response RunEvent(const http::Request& request, Kind kind) {
  const Json body = request.json();
  const std::string company_id = Field(body, "companyId");
  auto company = find_company(company_id);
  if (!company) return ErrorAnswer(400, "Empresa não carregada.");
  try {
    Json event;
    std::type_index type = typeid(eventos::CCeBuilder);
    switch (kind) {
      case Kind::kCce:
        event = BuildEventRequest(body,
                                  {{"environment", "environment"},
                                   {"accessKey", "chave"},
                                   {"sequence", "sequencia"},
                                   {"correctionText", "correcao"}},
                                  true);
        type = typeid(eventos::CCeBuilder);
        break;
      case Kind::kCancel:
        event = BuildEventRequest(body,
                                  {{"environment", "environment"},
                                   {"accessKey", "chave"},
                                   {"protocol", "protocolo"},
                                   {"justification", "justificativa"}},
                                  false);
        type = typeid(eventos::CancelamentoBuilder);
        break;
      case Kind::kInutilization:
        event = BuildEventRequest(body,
                                  {{"environment", "environment"},
                                   {"year", "ano"},
                                   {"model", "modelo"},
                                   {"series", "serie"},
                                   {"initialNumber", "numeroInicial"},
                                   {"finalNumber", "numeroFinal"},
                                   {"justification", "justificativa"}},
                                  false);
        type = typeid(eventos::InutilizacaoBuilder);
        break;
    }

    Json result = service::nfe_service.processar_evento(*company, event, type);
    if (result.value("status", "") == "error") return http::Response::Json(result, 400);

    const bool authorized = result.value("status", "") == "authorized";
    Json protocol = result.contains("protocol") ? result["protocol"] : Json("");
    Json xml = result.contains("xmlBase64") ? result["xmlBase64"] : Json("");
    Json sefaz = result.contains("sefaz") ? result["sefaz"] : Json::object();

    Json answer = Json::object();
    switch (kind) {
      case Kind::kCce:
        answer["status"] = authorized ? "authorized" : "rejected";
        answer["protocol"] = protocol;
        answer["xmlBase64"] = xml;
        break;
      case Kind::kCancel:
        answer["status"] = authorized ? "canceled" : "rejected";
        answer["cancelProtocol"] = protocol;
        answer["cancelXmlBase64"] = xml;
        break;
      case Kind::kInutilization:
        answer["status"] = authorized ? "inutilized" : "rejected";
        answer["protocol"] = protocol;
        answer["xmlBase64"] = xml;
        break;
    }
    answer["sefaz"] = sefaz;

    if (authorized && kind == Kind::kCancel) {
      salvar_xml_em_disco(company_id, Field(body, "accessKey"), AsText(xml), "CANCELED");
    } else if (authorized && kind == Kind::kCce) {
      salvar_xml_em_disco(company_id, Field(body, "accessKey"), AsText(xml), "CCE",
                          AsText(event["sequencia"]));
    }
    return http::Response::Json(answer, 200);
  } catch (const std::exception& e) {
    return ErrorAnswer(500, e.what());
  }
}

}  // namespace

http::Response correction_letter(const http::Request& r) { return RunEvent(r, Kind::kCce); }
http::Response cancel_document(const http::Request& r) { return RunEvent(r, Kind::kCancel); }
http::Response inutilization_document(const http::Request& r) {
  return RunEvent(r, Kind::kInutilization);
}

void register_event_routes(http::App& app) {
  app.Route("POST", "/api/fiscal/cce", correction_letter);
  app.Route("POST", "/api/fiscal/cancel", cancel_document);
  app.Route("POST", "/api/fiscal/inutilization", inutilization_document);
}

}  // namespace korvana::fiscal_routes
