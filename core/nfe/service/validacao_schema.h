// The local schema check of the fiscal service: every document, event and
// inutilization is checked against the official schemas (data/schemas of the
// resource directory, toolkit/schemas.h) after it is signed (the schema
// requires the signature) and before it is sent to SEFAZ or handed out as a
// contingency document. A document the schema refuses never leaves the
// station: the operation returns what SEFAZ's own schema refusal returns,
// "rejected" with cStat 225 (registros::recusa_local), marked
// "sentToSefaz": false, whose reason (sefaz.message) is heading + "\n- " +
// ..., its first problem naming the field in Portuguese (the explanation of
// a SEFAZ schema rejection, resposta_sefaz.h) and its second carrying the
// validator's own message.
//
// The schemas are parsed once per process, by carregar_schemas() at start (or
// by the first check), and then only read; validar_schema may run on any
// number of request threads at once.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDACAO_SCHEMA_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDACAO_SCHEMA_H_

#include <optional>

#include "core/config/json.h"
#include "toolkit/xml.h"

namespace korvana::service {

// What the document is for; it picks the heading of the failure message.
enum class Envio { kEmissao, kTransmissao, kEvento };

// Parses the schemas of the resource directory. Throws std::runtime_error
// naming the file when one is missing or broken (the agent must not start).
void carregar_schemas();

// Nothing when `doc` (an NFe, evento or inutNFe) is valid; else the refusal
// in the JSON form of the operation's result (an emission's for kEmissao, a
// transmission's or event's otherwise).
std::optional<Json> validar_schema(const nfe::XmlDoc& doc, Envio envio);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDACAO_SCHEMA_H_
