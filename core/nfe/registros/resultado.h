// FiscalResult: what a fiscal operation (emission, contingency transmission,
// event) came to, as the fiscal service returns it: the situation, SEFAZ's
// status, the access key, the protocol, the document in Base64, the totals,
// why a document was issued in contingency, or the message of a refusal.
//
// Its JSON form (para_json) is what the agent stores and answers, with its
// keys in this order: status, accessKey, protocol, xmlBase64, totals, sefaz,
// contingencyReason, warnings (always, a list of texts) for an emission;
// status, protocol, xmlBase64, sefaz for a transmission or an event; status
// and message for a refusal; status and sefaz for a retrieval that failed. ler_resultado reads that form back.
//
// Two more keys follow sefaz where they apply:
//  - sentToSefaz: false for a document, contingency document or event the
//    station's own schema check refused: it is "rejected" with cStat 225
//    like SEFAZ's own schema refusal, but it never left the station (absent
//    for everything SEFAZ saw);
//  - otherAccessKey and otherProtocol: the document SEFAZ holds instead of
//    the one sent (cStat 539: the online twin of a contingency document was
//    authorized; cStat 204: SEFAZ authorized another version of the note).
//
// A plain value; safe to read from several threads.
#ifndef KORVANA_CORE_NFE_REGISTROS_RESULTADO_H_
#define KORVANA_CORE_NFE_REGISTROS_RESULTADO_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/json.h"

namespace korvana::registros {

enum class Situacao { kAutorizado, kRejeitado, kContingencia, kErro };

// "authorized", "rejected", "contingency", "error".
std::string_view texto(Situacao s);

// SEFAZ's status: its code (0 for a contingency document, 999 for a reply
// that could not be read) and its reason (nothing: SEFAZ sent none).
struct StatusSefaz {
  int cstat = 0;
  std::optional<std::string> mensagem;
};

struct TotaisDocumento {
  double total_produtos = 0;  // totalProducts
  double total_documento = 0;  // totalDocument
};

struct FiscalResult {
  // Which keys the result has (see above).
  enum class Forma { kEmissao, kEnvio, kRecusa, kFalhaSefaz };

  Forma forma = Forma::kRecusa;
  Situacao situacao = Situacao::kErro;
  std::string chave_acesso;              // emission
  std::optional<std::string> protocolo;  // nothing: null (a reply without nProt)
  std::string xml_base64;
  std::optional<TotaisDocumento> totais;  // emission; nothing: {}
  StatusSefaz sefaz;
  std::string mensagem;                            // a refusal's
  std::optional<std::string> motivo_contingencia;  // contingency: why SEFAZ was not reached
  bool enviado_sefaz = true;                       // false: refused by the local schema check
  std::optional<std::string> outra_chave;          // otherAccessKey
  std::optional<std::string> outro_protocolo;      // otherProtocol
  std::vector<std::string> avisos;  // emission: what the document wrote otherwise than sent

  bool autorizado() const { return situacao == Situacao::kAutorizado; }
  bool erro() const { return situacao == Situacao::kErro; }
};

// The refusal {status "error", message}.
FiscalResult recusa(std::string mensagem);
// The local schema check's refusal of a document of form `forma` (kEmissao
// or kEnvio): "rejected", cStat 225, `mensagem` as SEFAZ's reason, not sent.
FiscalResult recusa_local(FiscalResult::Forma forma, std::string mensagem);

Json para_json(const FiscalResult& r);
// The result of a JSON object in one of the forms above; a form it does not
// know reads as a refusal with the object's message.
FiscalResult ler_resultado(const Json& j);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_RESULTADO_H_
