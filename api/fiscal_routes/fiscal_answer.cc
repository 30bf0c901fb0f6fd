/*
 * Turns a fiscal result into the JSON body and HTTP status of a route's answer. fiscal_response
 * takes its body from fiscal_answer, which serialises the result once and then, unless it is an
 * emission or an error, copies the fields into a new object under the key names shape_of picks.
 */
#include "api/fiscal_routes/fiscal_answer.h"

namespace korvana::fiscal_routes {
namespace {

// The answer's words for an operation SEFAZ registered and its keys.
struct Shape {
  const char* done_status;
  const char* protocol_key;
  const char* xml_key;
};

Shape shape_of(FiscalOperation operation) {
  switch (operation) {
    case FiscalOperation::kCancellation:
      return {"canceled", "cancelProtocol", "cancelXmlBase64"};
    case FiscalOperation::kInutilization:
      return {"inutilized", "protocol", "xmlBase64"};
    // Transmissions and correction letters land here; an emission has already returned from
    // fiscal_answer.
    default:
      return {"authorized", "protocol", "xmlBase64"};
  }
}

}  // namespace

Json fiscal_answer(const registros::FiscalResult& result, FiscalOperation operation) {
  if (operation == FiscalOperation::kEmission || result.erro()) return registros::para_json(result);
  const Shape shape = shape_of(operation);
  Json answer = registros::para_json(result);
  Json reshaped = Json::object();
  reshaped["status"] = result.autorizado() ? shape.done_status : "rejected";
  // Only an absent key becomes an empty string: a protocol present as null stays null.
  reshaped[shape.protocol_key] = answer.contains("protocol") ? answer["protocol"] : Json("");
  reshaped[shape.xml_key] = answer.contains("xmlBase64") ? answer["xmlBase64"] : Json("");
  reshaped["sefaz"] = answer.contains("sefaz") ? answer["sefaz"] : Json::object();
  // What a refusal says beyond SEFAZ's code: it never left the station, or
  // the document SEFAZ holds instead.
  for (const char* key : {"sentToSefaz", "otherAccessKey", "otherProtocol"})
    if (answer.contains(key)) reshaped[key] = answer[key];
  return reshaped;
}

http::Response fiscal_response(const registros::FiscalResult& result, FiscalOperation operation) {
  // A SEFAZ rejection is not an error, so it keeps 200.
  const int status = operation != FiscalOperation::kEmission && result.erro() ? 400 : 200;
  return http::Response::json(fiscal_answer(result, operation), status);
}

}  // namespace korvana::fiscal_routes
