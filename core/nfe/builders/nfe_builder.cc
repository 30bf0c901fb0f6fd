/*
 * Runs the build steps in a fixed order over one toolkit document, checks its texts, then
 * serializes it and returns the text with the totals read from that same document. The recipient
 * of an unidentified sale leaves the output in one of two ways: gerar_xml_final empties it before
 * serializing, while injetar_tags_reforma parses text already written and removes the element.
 */
#include "core/nfe/builders/nfe_builder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/config/request_values.h"
#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/builders/serializacao_responsavel_tecnico.h"
#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

constexpr const char kVersaoProcesso[] = "Korvana 1.0";

}  // namespace

const nfe::TabelaMunicipios& tabela_municipios() {
  // A local static is initialized once even when several threads arrive together. If loading
  // throws, it stays uninitialized and the next call tries again.
  static const nfe::TabelaMunicipios tabela =
      nfe::TabelaMunicipios::Carregar(config::resource_path("data/ibge_municipios.tsv").string());
  return tabela;
}

NFeBuilder::NFeBuilder(const Json& company, const registros::EmissionRequest& pedido,
                       ModoEmissao modo)
    : company_(company), pedido_(pedido), modo_(std::move(modo)), namespace_(nfe::kNfeNs) {}

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::montar_nota() const {
  std::shared_ptr<nfe::NotaFiscal> nota = montar_dados_basicos();
  adicionar_emitente(*nota);
  adicionar_destinatario(*nota);
  // Items come before payments because the payment step needs the note total this step returns.
  const nfe::Decimal total_nota = adicionar_itens(*nota);
  adicionar_transporte(*nota);
  adicionar_pagamentos(*nota, total_nota);
  adicionar_responsavel_tecnico(*nota);
  // Runs after the last step so that it covers the texts of every step. The names it returns are
  // joined into one message, as in "a, b".
  const std::vector<std::string> vazios = nota->TornarTextosSeguros();
  if (!vazios.empty()) {
    std::string lista;
    for (const std::string& v : vazios) lista += (lista.empty() ? "" : ", ") + v;
    throw nfe::Error("Texto obrigatório vazio ou curto demais depois de removidos os caracteres "
                     "que a SEFAZ não aceita: " + lista);
  }
  return nota;
}

std::string NFeBuilder::serializar(const std::shared_ptr<nfe::NotaFiscal>& nota) const {
  const bool homologacao = pedido_.ambiente.ambiente() == registros::AmbienteEmissao::kHomologacao;
  FonteMemoria fonte(nota);
  SerializacaoComResponsavelTecnico serializador(fonte, homologacao, modo_.justificativa,
                                                 tabela_municipios());
  serializador.set_versao_processo(kVersaoProcesso);
  // One document: the export is its NFe element.
  std::string text = serializador.ExportarTexto();
  if (nfe::Utf8Valido(text)) return text;  // kept as written, no copy
  return utf8_valido(text);
}

bool NFeBuilder::venda_anonima() const { return !pedido_.cliente.documento.has_value(); }

// An anonymous NFC-e still carries its placeholder recipient, CPF 00000000000, in this text.
XmlBase NFeBuilder::gerar_xml_base() {
  std::shared_ptr<nfe::NotaFiscal> nota = montar_nota();
  return XmlBase{serializar(nota), totais_da_nota(*nota), avisos_dos_itens()};
}

XmlBase NFeBuilder::gerar_xml_final() {
  std::shared_ptr<nfe::NotaFiscal> nota = montar_nota();
  // The anonymous recipient leaves the document before it is written; the
  // serializer leaves out the control characters as it writes each value.
  if (venda_anonima()) nota->set_destinatario(nfe::Destinatario{});
  return XmlBase{serializar(nota), totais_da_nota(*nota), avisos_dos_itens()};
}

std::string NFeBuilder::injetar_tags_reforma(const std::string& xml) const {
  // Control characters go first because XML 1.0 forbids them and parsing would fail on them.
  nfe::XmlDoc doc = nfe::ParseXml(remover_caracteres_controle(xml));
  if (venda_anonima()) {
    // Text that has no dest element passes through unchanged here.
    if (xmlNodePtr dest = nfe::FindDescendant(doc.root(), "dest", nfe::kNfeNs)) {
      nfe::RemoveNode(dest);
    }
  }
  return utf8_valido(nfe::SerializeXml(doc));
}

std::string remover_caracteres_controle(std::string_view text) {
  return nfe::RemoverCaracteresControle(text);
}

std::string utf8_valido(std::string_view s) { return nfe::CorrigirUtf8(s); }

}  // namespace korvana::builders
