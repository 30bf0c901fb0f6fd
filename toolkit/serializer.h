// The NF-e 4.00 serializer: writes the NotaFiscal documents of a data source
// as NFe elements (namespace kNfeNs), ready to be signed.
//
// It writes what the document holds in the layout's order and formats, and
// adds what the layout needs that the document does not carry: tpAmb from
// the homologation flag, dhCont and xJust when a contingency justification is
// given, cDV, procEmi, verProc, the municipality codes (cMun, cMunFG) looked
// up in the IBGE table, the ICMS/PIS/COFINS/IPI/IBSCBS groups chosen by each
// item's codes (no IPI on an NFC-e) and the totals group computed from the
// items. A value that cannot be written (a tax code without a group, a city
// missing from the IBGE table, a key component that is not digits) throws
// nfe::Error with a Portuguese message naming it; nothing half-written is
// returned.
//
// The source and the table must outlive the serializer. A serializer is used
// by one thread at a time; separate serializers may run in parallel.
#ifndef KORVANA_TOOLKIT_SERIALIZER_H_
#define KORVANA_TOOLKIT_SERIALIZER_H_

#include <optional>
#include <string>
#include <variant>

#include "toolkit/fonte_dados.h"
#include "toolkit/ibge.h"
#include "toolkit/nfe_document.h"
#include "toolkit/xml.h"

namespace nfe {

class SerializacaoNFe {
 public:
  SerializacaoNFe(FonteDados& fonte, bool homologacao, std::optional<std::string> so_contingencia,
                  const TabelaMunicipios& municipios);
  virtual ~SerializacaoNFe() = default;
  SerializacaoNFe(const SerializacaoNFe&) = delete;
  SerializacaoNFe& operator=(const SerializacaoNFe&) = delete;

  // Writes every NotaFiscal of the source (kind "NotaFiscal"), then clears
  // the source. With one document the text is its NFe element; with
  // several, an element "lote" (NF-e namespace) holds their NFe elements in
  // order. A source without documents throws nfe::Error. UTF-8, no XML
  // declaration, no indentation.
  std::string ExportarTexto();
  // The same as a tree (the text parsed).
  XmlDoc ExportarLote();

  // One document's NFe element as text, written in canonical form (inclusive
  // C14N 1.0): infNFe declares the NF-e namespace it inherits, its attributes
  // come in canonical order, text is escaped as C14N escapes it and no
  // element uses the short empty form. So the bytes from "<infNFe" to
  // "</infNFe>" are exactly the canonical form that a "#Id" reference to
  // infNFe selects, ready to be digested as they stand (AssinaturaA1::
  // AssinarTexto). Characters XML cannot carry (control characters other
  // than tab, line feed and carriage return) are left out of every value.
  std::string SerializarNotaTexto(const NotaFiscal& nota);
  // The same as the root of its own tree.
  XmlDoc SerializarNota(const NotaFiscal& nota);

  // The writer of the technical-responsible block, replaceable by
  // subclasses: gives the element named `tag` as the root of its own tree,
  // or its indented text without XML declaration when `como_texto`. The
  // serializer asks for the element. This default is
  // EscreverResponsavelTecnico with idCSRT as given.
  virtual std::variant<XmlDoc, std::string> SerializarResponsavelTecnico(
      const ResponsavelTecnico& dados, const std::string& tag = "infRespTec",
      bool como_texto = true);

  // verProc of the documents written ("nfe_toolkit 1.0" unless set).
  void set_versao_processo(std::string v) { versao_processo_ = std::move(v); }

  bool homologacao() const { return homologacao_; }
  const std::optional<std::string>& justificativa_contingencia() const { return so_contingencia_; }

 protected:
  // The technical-responsible block, for the writers of this class and its
  // subclasses: the element `tag` with CNPJ, xContato, email and fone in
  // this order (an empty value gives an empty element), then idCSRT when it
  // is set, zero-padded on the left to `largura_id_csrt` characters (0: as
  // given), then hashCSRT when it is set. Gives the element as the root of
  // its own tree, or its indented text without XML declaration when
  // `como_texto`.
  static std::variant<XmlDoc, std::string> EscreverResponsavelTecnico(
      const ResponsavelTecnico& dados, const std::string& tag, bool como_texto,
      size_t largura_id_csrt = 0);

 private:
  FonteDados& fonte_;
  bool homologacao_;
  std::optional<std::string> so_contingencia_;
  const TabelaMunicipios& municipios_;
  std::string versao_processo_ = "nfe_toolkit 1.0";
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_SERIALIZER_H_
