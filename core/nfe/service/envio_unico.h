// The steps that make an emission happen once: the prepared document kept in
// the outbox before it is sent, a document SEFAZ already holds resolved by a
// query only when SEFAZ's protocol belongs to that very version of it, and
// the online attempt behind a contingency document looked up before the
// contingency document is transmitted.
//
// Plain functions over the outbox (core/store/outbox.h) and a SEFAZ client;
// the client serves the calling thread only, as everywhere in the service.
// None of them holds a lock across a SEFAZ call. The store's types the
// service works with are named here in namespace service.
#ifndef KORVANA_CORE_NFE_SERVICE_ENVIO_UNICO_H_
#define KORVANA_CORE_NFE_SERVICE_ENVIO_UNICO_H_

#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/store/outbox.h"
#include "core/store/outbox_recovery.h"
#include "toolkit/sefaz_client.h"
#include "toolkit/xml.h"

namespace korvana::service {

using store::EntradaOutbox;
using store::nada_enviado;
using store::Outbox;
using store::Remessa;
using store::Resgate;
using store::SituacaoResgate;

// The document an earlier attempt of this sale kept in the outbox, if any.
// An outbox that cannot be read throws std::runtime_error with
// nada_enviado(...): the caller must not send.
std::optional<EntradaOutbox> documento_guardado(const Remessa* remessa);

// Writes the prepared document `preparado` (its exact bytes `xml`) with what
// a recovery needs into the outbox entry of `remessa`, durably. A failure throws
// std::runtime_error with nada_enviado(...): the caller must not send.
void guardar_antes_de_enviar(const Remessa& remessa, const nfe::XmlDoc& preparado,
                             const std::string& xml, const std::string& modelo, int ambiente,
                             const Json& totais);

// Keeps the contingency document `contingencia` handed out, with the time
// and the key of the online attempt `chave_online` it replaced ("" when
// nothing was sent). Throws std::runtime_error when the outbox cannot be
// written.
void guardar_contingencia(const Remessa& remessa, const std::string& chave_online,
                          const nfe::XmlDoc& contingencia, const std::string& modelo, int ambiente);

// What a query for a document SEFAZ already holds came to: Resgate
// (core/store/outbox_recovery.h).

// Queries `chave` and, when SEFAZ holds it authorized with a protocol whose
// digVal equals `digest_value`, joins the document's bytes `enviado_xml` and
// that protocol into an nfeProc; a protocol of another version is
// "rejected" 204 carrying that key and protocol as otherAccessKey and
// otherProtocol. Never throws.
Resgate resgatar(nfe::ComunicacaoSefaz& comunicacao, const std::string& chave,
                 const std::string& enviado_xml, const std::string& digest_value,
                 const std::string& modelo_label, const Json& totais);

// The online attempt behind a contingency document, as SEFAZ holds it.
struct TentativaOnline {
  std::string chave;
  std::string protocolo;
  bool autorizada = false;
};

// For a contingency document `chave_contingencia` whose online attempt the
// outbox keeps: asks SEFAZ about that attempt. nullopt when the outbox keeps
// none. Throws when the query cannot be made or read (the caller then sends
// nothing).
std::optional<TentativaOnline> consultar_tentativa_online(Outbox& outbox,
                                                          nfe::ComunicacaoSefaz& comunicacao,
                                                          const std::string& modelo_label,
                                                          const std::string& chave_contingencia);

// The transmission's answer when SEFAZ authorized the online attempt: the
// contingency document is not sent (the sale would have two documents, and
// SEFAZ refuses a second key for one number, 539); the answer names both
// keys, says one of the two must be cancelled, and a WARNING is logged.
// Shape of a refused transmission, with the request's `xml_base64`, plus
// the online attempt's key and protocol as otherAccessKey and otherProtocol.
Json tentativa_online_autorizada(const TentativaOnline& online,
                                 const std::string& chave_contingencia,
                                 const std::string& xml_base64);

// After the contingency document's transmission: one that ended authorized
// ends its outbox entry.
void encerrar_contingencia(Outbox& outbox, const std::string& chave_contingencia,
                           const Json& resultado);

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_ENVIO_UNICO_H_
