// Reading SEFAZ replies, and explaining schema rejections in Portuguese.
//
// parse_sefaz_response reduces any SEFAZ answer to a SefazReply: the first
// cStat, xMotivo, chNFe and nProt elements met in document order, at any depth
// and in any namespace (so a SOAP envelope or a lot answer is read through).
// When SEFAZ refuses a document for not matching the schema (cStat "225") and
// the sent document is known, the reason is rewritten by decifrar_erro_schema:
// an alert naming the field most likely at fault, then the original reason.
//
// Both take text from the network, so both run in time linear in the size of
// their inputs and with bounded stack (hand-written scanners, no regular
// expressions), and neither ever throws: an unreadable reply gives the failure
// form (cStat "999"), an explanation that cannot be made gives the reason
// unchanged.
//
// Pure functions of their arguments and of the constant DICIONARIO_TAGS_NFE;
// safe to call from any number of threads at once.
#ifndef KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_
#define KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The document that was sent to SEFAZ, as text (bytes are UTF-8) or as a tree.
// Borrows what it is given: it must not outlive the text or the document. A
// tree is serialized only when an explanation needs it.
class DocumentoEnviado {
 public:
  DocumentoEnviado(std::string_view texto) : texto_(texto) {}    // NOLINT: implicit by design
  DocumentoEnviado(const char* texto) : texto_(texto) {}         // NOLINT
  DocumentoEnviado(const std::string& texto) : texto_(texto) {}  // NOLINT
  DocumentoEnviado(const nfe::XmlDoc& doc) : doc_(&doc) {}       // NOLINT

  // The document's text; a tree is serialized without XML declaration.
  // Throws nfe::Error when a tree cannot be serialized.
  std::string Texto() const;

 private:
  std::string_view texto_;
  const nfe::XmlDoc* doc_ = nullptr;
};

// Reads a reply given as text (an HTTP body), as the SEFAZ client's HTTP
// answer (its body), as an XML tree (serialized first), or as the pair-like
// result of an authorization (its `resposta`). With `enviado`, a "225" reason
// is explained against that document. Never throws.
SefazReply parse_sefaz_response(std::string_view resposta,
                                std::optional<DocumentoEnviado> enviado = std::nullopt);
SefazReply parse_sefaz_response(const nfe::RespostaSefaz& resposta,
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

// Explains the schema validator's message `motivo` (the reason of a "225"
// reply) against the document that was sent: the field named by the quoted
// value, else by the quoted element name, else by the column, is put in front
// of the message as a Portuguese alert, followed by
// "\n\n--- Retorno Original SEFAZ ---\n" and the message as received. Gives the
// message unchanged when it has no column, no suspect field is found, the
// document is not valid UTF-8, or anything fails. Never throws.
std::string decifrar_erro_schema(std::string_view motivo, const DocumentoEnviado& enviado);

// Portuguese labels of NF-e elements by local name (case-sensitive).
extern const std::map<std::string, std::string, std::less<>> DICIONARIO_TAGS_NFE;

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_RESPOSTA_SEFAZ_H_
