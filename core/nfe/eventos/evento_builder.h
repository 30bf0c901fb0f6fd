// Event builders: the unsigned XML of a cancellation, a correction letter
// (CC-e) or an inutilization of a number range, from the company record and
// the event request.
//
// The event request is a plain Json object filled by the event routes:
// environment (1 production, 2 homologation; 2 when missing), chave,
// protocolo, justificativa, sequencia (1 when missing), correcao, ano, modelo
// ("65"), serie ("1"), numeroInicial and numeroFinal (0). Builders validate
// nothing (the service's pre-flight checks run first); a state the IBGE table
// does not know, a sequencia that is not a whole number or a failure of the
// toolkit throws.
//
// The builder type is also the event kind that the service's checks and event
// processing go by (typeid(CancelamentoBuilder), ...).
//
// Ownership: a builder keeps references to the company record and the request
// and must not outlive them; it changes neither. It serves one event, on one
// thread, and is then dropped.
#ifndef KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_
#define KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/config/json.h"
#include "toolkit/evento.h"

namespace korvana::eventos {

class EventoBuilderBase {
 public:
  EventoBuilderBase(const Json& company, const Json& payload);
  virtual ~EventoBuilderBase() = default;
  EventoBuilderBase(const EventoBuilderBase&) = delete;
  EventoBuilderBase& operator=(const EventoBuilderBase&) = delete;

  // The event's unsigned XML: UTF-8 text without XML declaration.
  virtual std::string gerar_xml() = 0;

  const Json& company;     // the company record
  const Json& payload;     // the event request
  const std::string cnpj;  // the company's cnpj as stored
  // The company's address.state, else its uf, else "PR".
  const std::string uf;
  const int ambiente;      // the request's environment, 2 when missing
  const bool homologacao;  // ambiente == 2

 protected:
  // Serializes `evento` under `tag_raiz` with the toolkit's event serializer
  // over a one-entity source; invalid UTF-8 in the result is replaced.
  std::string _serializar_e_limpar(std::shared_ptr<nfe::Evento> evento,
                                   std::string_view tag_raiz) const;
};

// Cancellation of an authorized document (chave, protocolo, justificativa).
class CancelamentoBuilder : public EventoBuilderBase {
 public:
  using EventoBuilderBase::EventoBuilderBase;
  std::string gerar_xml() override;
};

// Correction letter (chave, sequencia, correcao).
class CCeBuilder : public EventoBuilderBase {
 public:
  using EventoBuilderBase::EventoBuilderBase;
  std::string gerar_xml() override;
};

// Inutilization of a number range (ano, modelo, serie, numeroInicial,
// numeroFinal, justificativa): the inutNFe document, versao 4.00.
class InutilizacaoBuilder : public EventoBuilderBase {
 public:
  using EventoBuilderBase::EventoBuilderBase;
  std::string gerar_xml() override;
};

}  // namespace korvana::eventos

#endif  // KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_
