// NFeBuilder turns one emission request and the issuing company's record
// (registros::CompanyRecord, as the registry holds it) into the unsigned
// NF-e / NFC-e XML (layout 4.00) and its totals. It fills a toolkit document
// (nfe::NotaFiscal) step by step and has SerializacaoComResponsavelTecnico
// write it; the emission flow then signs the text and adds the QR code.
//
// The builder keeps references to the company record and the request (both
// must outlive it and are never changed by it) and serves one build. Wrong
// data ends the build with an exception whose Portuguese text says what is
// wrong (std::runtime_error for the recipient rules, nfe::Error from the
// toolkit and from D). Builders share nothing: separate builds may run on
// separate threads at the same time.
#ifndef KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_H_
#define KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/registros/codigos.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/registros/pedido_emissao.h"
#include "toolkit/data_hora.h"
#include "toolkit/decimal.h"
#include "toolkit/ibge.h"
#include "toolkit/nfe_document.h"

namespace korvana::builders {

// The totals of a request: vProd, vICMS, vPIS, vCOFINS, vIBS, vCBS, vNF.
struct Totais {
  nfe::Decimal vProd, vICMS, vPIS, vCOFINS, vIBS, vCBS, vNF;
  // The seven entries, named and in this order.
  std::vector<std::pair<std::string, nfe::Decimal>> entradas() const;
};

struct XmlBase {
  std::string xml;  // the NFe element, UTF-8, no XML declaration
  Totais totais;
  std::vector<std::string> avisos;
};

// Whether a sale of this indPres (2 internet, 3 telephone, 4 home delivery,
// 9 other remote sale) carries indIntermed and, with an intermediary,
// infIntermed.
bool presenca_com_intermediador(int ind_pres);

// What the document leaves out or writes otherwise than the request sent it,
// in Portuguese, naming the item: a `gtin` that is not a GTIN (written as
// "SEM GTIN", the code kept in cProd when the item has no productCode), and
// IBS/CBS values without cClassTrib (the item is written without its IBSCBS
// group; the values reach only vTotTrib and the answer's totals).
std::vector<std::string> avisos_do_pedido(const registros::EmissionRequest& pedido);

// The IBGE municipality table of the agent (data/ibge_municipios.tsv in the
// resource directory), loaded on first use and shared for the process.
const nfe::TabelaMunicipios& tabela_municipios();

// How a build issues its document: normally (tpEmis 1), or in NFC-e offline
// contingency (tpEmis 9) with the justification that dhCont and xJust carry.
struct ModoEmissao {
  registros::FormaEmissao forma = registros::FormaEmissao::kNormal;
  std::optional<std::string> justificativa;  // only for the contingency build
};

class NFeBuilder {
 public:
  NFeBuilder(const registros::CompanyRecord& company, const registros::EmissionRequest& pedido,
             ModoEmissao modo = {});
  // The builder keeps references: the company and the request must be named records.
  NFeBuilder(const registros::CompanyRecord& company, registros::EmissionRequest&& pedido,
             ModoEmissao modo = {}) = delete;
  NFeBuilder(registros::CompanyRecord&& company, const registros::EmissionRequest& pedido,
             ModoEmissao modo = {}) = delete;

  // Runs every step, serializes the document and gives its NFe element's
  // text with the totals of calcular_totais.
  XmlBase gerar_xml_base();
  // The text without the control characters U+0000-U+0008, U+000B, U+000C
  // and U+000E-U+001F, and without the dest block when the sale has no
  // identified customer. Throws nfe::Error when the text is not XML.
  std::string injetar_tags_reforma(const std::string& xml) const;
  // What injetar_tags_reforma(gerar_xml_base().xml) gives, made without a
  // tree: the recipient block is dropped from the document itself, the
  // control characters are left out as each value is written, and the
  // document is serialized once. Its infNFe is in canonical form, ready for
  // nfe::AssinaturaA1::AssinarTexto.
  XmlBase gerar_xml_final();
  // The totals from the request alone (descriptions ignored): vProd and vNF
  // as the document writes them (vNF with the tax substitution, plus IBS and
  // CBS), vICMS, vPIS, vCOFINS, vIBS and vCBS summed from the items' values
  // whatever the regime.
  Totais calcular_totais() const;

  // Dates the document at `emissao` (dhEmi, and the year of the IBS/CBS
  // rates) instead of the time of the build.
  void set_data_emissao(const nfe::DataHora& emissao) { emissao_ = emissao; }

  const registros::CompanyRecord& company() const { return company_; }
  const registros::EmissionRequest& pedido() const { return pedido_; }
  const std::string& ns() const { return namespace_; }

 private:
  friend class NFeBuilderTestPeer;  // tests check a step on its own

  // The build steps, in the order gerar_xml_base runs them (the emitter,
  // recipient and intermediary steps in nfe_builder_cabecalho.cc, items and
  // totals in nfe_builder_itens.cc, transport, payments and technical
  // responsible in nfe_builder_pagamentos.cc).
  std::shared_ptr<nfe::NotaFiscal> montar_dados_basicos() const;
  void adicionar_emitente(nfe::NotaFiscal& nota) const;
  void adicionar_destinatario(nfe::NotaFiscal& nota) const;
  // Gives the note total: the document's vNF as written (the items' vProd
  // rounded to two places, plus the tax substitution).
  nfe::Decimal adicionar_itens(nfe::NotaFiscal& nota) const;
  void adicionar_transporte(nfe::NotaFiscal& nota) const;
  void adicionar_pagamentos(nfe::NotaFiscal& nota, const nfe::Decimal& total_nota) const;
  // The intermediary of a remote sale (infIntermed).
  void adicionar_intermediador(nfe::NotaFiscal& nota) const;
  void adicionar_responsavel_tecnico(nfe::NotaFiscal& nota) const;
  // The totals of a document filled by adicionar_itens.
  Totais totais_da_nota(const nfe::NotaFiscal& nota) const;

  std::shared_ptr<nfe::NotaFiscal> montar_nota() const;  // steps 1-7 of gerar_xml_base
  std::string serializar(const std::shared_ptr<nfe::NotaFiscal>& nota) const;
  bool venda_anonima() const;  // no customer, or a customer without document

  const registros::CompanyRecord& company_;
  const registros::EmissionRequest& pedido_;
  const ModoEmissao modo_;
  const std::string namespace_;
  std::optional<nfe::DataHora> emissao_;  // now when unset
};

// Removes the control characters U+0000-U+0008, U+000B, U+000C and
// U+000E-U+001F (tab, line feed and carriage return stay).
std::string remover_caracteres_controle(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_valido(std::string_view text);

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_NFE_BUILDER_H_
