// Fiscal events on an issued NF-e / NFC-e: the cancellation (tpEvento 110111)
// and the correction letter, CC-e (tpEvento 110110), and their XML form.
//
// An event entity holds the values its author gives (company CNPJ and state,
// access key, event date and time, and the event's own details). The event
// serializer turns one into the unsigned event document under a root tag of
// the caller's choice ("evento" for SEFAZ's reception service):
//
//   <evento xmlns="http://www.portalfiscal.inf.br/nfe" versao="1.00">
//     <infEvento Id="ID{tpEvento}{chave}{nSeqEvento, 2 digits}">
//       cOrgao (state code of the key), tpAmb, CNPJ (or CPF), chNFe,
//       dhEvento (local time with its UTC offset), tpEvento, nSeqEvento,
//       verEvento, detEvento versao="1.00" (descEvento and the details)
//
// The signature is added later by the signer (nfe::AssinaturaA1); a signed
// event travels to SEFAZ inside an envEvento lot (EnvelopeLoteEvento).
//
// Entities are plain values shared through std::shared_ptr with the data
// source that holds them; the serializer keeps nothing between calls. One
// serializer is used by one thread at a time.
#ifndef NFE_TOOLKIT_EVENTO_H_
#define NFE_TOOLKIT_EVENTO_H_

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "toolkit/fonte_dados.h"
#include "toolkit/xml.h"

namespace nfe {

// A date and time on the machine's clock, in local time, without time zone.
struct DataHoraLocal {
  int ano = 2000, mes = 1, dia = 1, hora = 0, minuto = 0, segundo = 0;
  // The machine's local time now.
  static DataHoraLocal Agora();
  // "AAAA-MM-DDThh:mm:ss" followed by the UTC offset the machine's time zone
  // has at that moment ("-03:00", "+00:00").
  std::string ComFusoHorario() const;
};

// What every event carries. Derived types give the event's type, its
// description and the details under detEvento.
class Evento : public Entidade {
 public:
  std::string cnpj;            // the author's CNPJ (digits are taken from it)
  std::string uf;              // the author's state abbreviation
  std::string chave;           // the 44-digit access key of the document
  DataHoraLocal data_emissao;  // when the event is made
  int sequencia = 1;           // nSeqEvento, 1 to 20

  virtual std::string tipo_evento() const = 0;  // "110111", "110110"
  virtual std::string descricao() const = 0;    // descEvento
  // Appends the elements that follow descEvento inside detEvento.
  virtual void EscreverDetalhes(xmlNodePtr det_evento) const = 0;
};

// Cancellation of an authorized document.
class EventoCancelamento : public Evento {
 public:
  std::string protocolo;      // nProt: the document's authorization protocol
  std::string justificativa;  // xJust, 15 to 255 characters

  std::string tipo_evento() const override { return "110111"; }
  std::string descricao() const override { return "Cancelamento"; }
  void EscreverDetalhes(xmlNodePtr det_evento) const override;
};

// Correction letter (CC-e). Its detEvento also carries the fixed conditions
// of use (xCondUso).
class EventoCartaCorrecao : public Evento {
 public:
  std::string correcao;  // xCorrecao, 15 to 1000 characters

  std::string tipo_evento() const override { return "110110"; }
  std::string descricao() const override { return "Carta de Correcao"; }
  void EscreverDetalhes(xmlNodePtr det_evento) const override;
};

// The fixed text of xCondUso of a correction letter.
extern const char kCondicaoUsoCCe[];

// Writes event entities as XML. `fonte` must outlive the serializer.
class SerializacaoEvento {
 public:
  SerializacaoEvento(FonteDados& fonte, bool homologacao)
      : fonte_(fonte), homologacao_(homologacao) {}

  // The unsigned event document of `evento` with root element `tag_raiz`.
  // Throws nfe::Error when a value cannot be written (a sequence outside 1..20,
  // an access key without its state code).
  XmlDoc SerializarEvento(const Evento& evento, std::string_view tag_raiz) const;

  // Every event entity of the source ("Evento"), each as its own document;
  // the source is cleared afterwards.
  std::vector<XmlDoc> Exportar(std::string_view tag_raiz);

 private:
  FonteDados& fonte_;
  bool homologacao_;
};

// The envEvento lot (versao 1.00) holding one signed event, given as its text
// exactly as signed (it is copied in unchanged). `id_lote`: 1 to 15 digits,
// otherwise nfe::Error.
std::string EnvelopeLoteEvento(std::string_view id_lote, std::string_view evento_assinado);

}  // namespace nfe

#endif  // NFE_TOOLKIT_EVENTO_H_
