// Event builders: the unsigned XML of a cancellation, a correction letter
// (CC-e) or an inutilization of a number range, from the company's record and
// the event's request record (core/nfe/registros/pedido_evento.h).
//
// Builders validate nothing (the service's pre-flight checks run first); an
// environment that is no whole number or not one digit, a state the IBGE
// table does not know, a sequence that is no whole number or a failure of the
// toolkit throws.
//
// Ownership: a builder keeps copies of the values it uses (never the
// company's credentials) and changes nothing. It serves one event, on one
// thread, and is then dropped.
#ifndef KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_
#define KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_evento.h"
#include "toolkit/evento.h"

namespace korvana::eventos {

// The longest xJust (cancellation, inutilization) and xCorrecao the layout
// takes, in characters.
inline constexpr size_t kMaximoJustificativa = 255;
inline constexpr size_t kMaximoCorrecao = 1000;

// A justification or correction text as the event carries it: cleaned the
// way the document's texts are (nfe::TextoSeguro: control characters and
// Unicode spaces become spaces, characters the layout refuses become their
// nearest Latin-1 form or are dropped, no space at either end) and cut to
// `maximo` characters.
std::string texto_do_evento(std::string_view texto, size_t maximo);

class EventoBuilderBase {
 public:
  EventoBuilderBase(const registros::CompanyRecord& company,
                    const registros::AmbienteDoPedido& ambiente);
  virtual ~EventoBuilderBase() = default;
  EventoBuilderBase(const EventoBuilderBase&) = delete;
  EventoBuilderBase& operator=(const EventoBuilderBase&) = delete;

  // The event's unsigned XML: UTF-8 text without XML declaration.
  virtual std::string gerar_xml() = 0;

  const std::string cnpj;  // the company's cnpj as stored
  // The company's address.state, else its uf, else "PR".
  const std::string uf;
  const int ambiente;      // the request's environment (2 when missing), one digit
  const bool homologacao;  // ambiente == 2

 protected:
  // Serializes `evento` under `tag_raiz` with the toolkit's event serializer
  // over a one-entity source; invalid UTF-8 in the result is replaced.
  std::string serializar_e_limpar(std::shared_ptr<nfe::Evento> evento,
                                   std::string_view tag_raiz) const;
};

// The builder of one event kind over its request record `Pedido`; each kind's
// gerar_xml is its own (evento_builder.cc).
template <typename Pedido>
class BuilderDoPedido : public EventoBuilderBase {
 public:
  BuilderDoPedido(const registros::CompanyRecord& company, Pedido pedido)
      : EventoBuilderBase(company, pedido.ambiente), pedido(std::move(pedido)) {}
  std::string gerar_xml() override;

  const Pedido pedido;
};

// Cancellation of an authorized document (chave, protocolo, justificativa).
using CancelamentoBuilder = BuilderDoPedido<registros::PedidoCancelamento>;
// Correction letter (chave, sequencia, correcao).
using CCeBuilder = BuilderDoPedido<registros::PedidoCartaCorrecao>;
// Inutilization of a number range (ano, modelo, serie, numeroInicial,
// numeroFinal, justificativa): the inutNFe document, versao 4.00.
using InutilizacaoBuilder = BuilderDoPedido<registros::PedidoInutilizacao>;

template <>
std::string CancelamentoBuilder::gerar_xml();
template <>
std::string CCeBuilder::gerar_xml();
template <>
std::string InutilizacaoBuilder::gerar_xml();

}  // namespace korvana::eventos

#endif  // KORVANA_CORE_NFE_EVENTOS_EVENTO_BUILDER_H_
