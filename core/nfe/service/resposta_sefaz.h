// Reading SEFAZ replies.
//
// parse_sefaz_response reduces any SEFAZ answer to a SefazReply: the first
// cStat, xMotivo, chNFe and nProt elements met in document order, at any depth
// and in any namespace (so a SOAP envelope or a lot answer is read through).
// When SEFAZ refuses a document for not matching the schema (cStat "225") and
// the sent document is known, the reason is rewritten by decifrar_erro_schema
// (erro_schema.h): an alert naming the field most likely at fault, then the
// original reason.
//
// It takes text from the network: one iterative walk of the parsed reply, in
// time linear in its size and with bounded stack, and it never throws: an
// unreadable reply gives the failure form (cStat "999").
//
// Pure functions of their arguments; safe to call from any number of threads
// at once.
#ifndef KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_
#define KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/nfe/service/erro_schema.h"
#include "toolkit/sefaz_client.h"
#include "toolkit/xml.h"

namespace korvana::service {

// The five texts read from a reply. cStat, xMotivo, chNFe and nProt are empty
// text when the reply has no such element and nullopt (null in a
// FiscalResult) when the element is there but holds no text.
struct SefazReply {
  std::optional<std::string> cStat;
  std::optional<std::string> xMotivo;
  std::optional<std::string> chNFe;
  std::optional<std::string> nProt;
  std::string raw_xml;  // the reply text as received (control characters kept)
};

// Reads a reply given as text (an HTTP body), as the SEFAZ client's HTTP
// answer (its body), as an XML tree (serialized first), or as the pair-like
// result of an authorization (its `resposta`). With `enviado`, a "225" reason
// is explained against that document. Never throws.
SefazReply parse_sefaz_response(std::string_view resposta,
                                std::optional<DocumentoEnviado> enviado = std::nullopt);
SefazReply parse_sefaz_response(const nfe::RespostaHttp& resposta,
                                std::optional<DocumentoEnviado> enviado = std::nullopt);
SefazReply parse_sefaz_response(const nfe::XmlDoc& resposta,
                                std::optional<DocumentoEnviado> enviado = std::nullopt);
SefazReply parse_sefaz_response(const nfe::ResultadoAutorizacao& resultado,
                                std::optional<DocumentoEnviado> enviado = std::nullopt);
// A pair {code, reply}: the second member is the reply.
template <class A, class B>
SefazReply parse_sefaz_response(const std::pair<A, B>& par,
                                std::optional<DocumentoEnviado> enviado = std::nullopt) {
  return parse_sefaz_response(par.second, std::move(enviado));
}

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_
