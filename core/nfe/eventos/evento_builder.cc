/*
 * Turns a company record and an event request into unsigned XML text. The base constructor fixes
 * CNPJ, state and environment, and the gerar_xml specialization of the request's type does the
 * rest. Cancellation and correction letter fill a toolkit event and share serializar_e_limpar,
 * while the inutilization builds its tree directly with libxml2. Both paths end by passing the
 * serialized text through CorrigirUtf8.
 */
#include "core/nfe/eventos/evento_builder.h"

#include <stdexcept>

#include "core/nfe/builders/fonte_memoria.h"
#include "toolkit/ibge.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::eventos {
namespace {

// tpAmb is one digit.
int Ambiente(const registros::AmbienteDoPedido& pedido) {
  // The range is checked on the long long, before narrowing: 4294967298 cast straight to a 32-bit
  // int would become 2 and pass for a valid environment.
  const long long value = pedido.exigir();
  if (value < 0 || value > 9) throw std::invalid_argument("Ambiente inválido: " + pedido.texto);
  return static_cast<int>(value);
}

// Keeps ASCII digits only: "11.111.111/0001-91" gives "11111111000191".
std::string digitos(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Changes only ASCII a-z, so the bytes of multi-byte UTF-8 characters stay intact whatever the
// locale.
std::string maiusculas(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The last two characters of `text` (all of it when shorter).
std::string dois_ultimos(const std::string& text) {
  // Walks back byte by byte and counts only bytes that start a UTF-8 character, so the cut never
  // splits one: "2025" gives "25", "5" stays "5".
  size_t start = text.size();
  for (int found = 0; start > 0 && found < 2;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++found;
  }
  return text.substr(start);
}

}  // namespace

std::string texto_do_evento(std::string_view texto, size_t maximo) {
  return nfe::TextoSeguro(texto, maximo);
}

// homologacao reads ambiente, so ambiente must stay declared before it in the class: members are
// initialized in declaration order.
EventoBuilderBase::EventoBuilderBase(const registros::CompanyRecord& company,
                                     const registros::AmbienteDoPedido& pedido)
    : cnpj(company.cnpj_texto),
      uf(company.uf.value_or("PR")),
      ambiente(Ambiente(pedido)),
      homologacao(ambiente == 2) {}

std::string EventoBuilderBase::serializar_e_limpar(std::shared_ptr<nfe::Evento> evento,
                                                    std::string_view tag_raiz) const {
  builders::FonteMemoria fonte(evento);
  nfe::SerializacaoEvento serializador(fonte, homologacao);
  const nfe::XmlDoc doc = serializador.SerializarEvento(*evento, tag_raiz);
  return nfe::CorrigirUtf8(nfe::SerializeXml(doc));
}

namespace {

// A new event of kind E by the company of `cnpj` and `uf` about the note
// `chave`, dated now.
template <typename E>
std::shared_ptr<E> evento_sobre(const std::string& cnpj, const std::string& uf,
                                const std::string& chave) {
  auto evento = std::make_shared<E>();
  evento->cnpj = cnpj;
  evento->uf = uf;
  evento->chave = nfe::Aparar(chave);  // as the validation reads it
  evento->data_emissao = nfe::DataHoraLocal::Agora();
  return evento;
}

}  // namespace

template <>
std::string CancelamentoBuilder::gerar_xml() {
  auto evento = evento_sobre<nfe::EventoCancelamento>(cnpj, uf, pedido.chave);
  evento->protocolo = pedido.protocolo;
  evento->justificativa = texto_do_evento(pedido.justificativa, kMaximoJustificativa);
  return serializar_e_limpar(evento, "evento");
}

template <>
std::string CCeBuilder::gerar_xml() {
  // A sequence that could not be read is kept in the record as a message and only raised here,
  // before any event is made.
  if (pedido.erro_sequencia) throw std::invalid_argument(*pedido.erro_sequencia);
  auto evento = evento_sobre<nfe::EventoCartaCorrecao>(cnpj, uf, pedido.chave);
  // Without a sequence in the request the event keeps the toolkit's own default.
  if (pedido.sequencia) evento->sequencia = static_cast<int>(*pedido.sequencia);
  evento->correcao = texto_do_evento(pedido.correcao, kMaximoCorrecao);
  return serializar_e_limpar(evento, "evento");
}

template <>
std::string InutilizacaoBuilder::gerar_xml() {
  const std::string ano = dois_ultimos(pedido.ano);
  // The state is stored as received, so "sp" has to be upper-cased before the table lookup.
  const std::string cuf = nfe::CodigoUf(maiusculas(uf));
  const std::string cnpj_digitos = digitos(cnpj);
  const std::string& modelo = pedido.modelo;
  const std::string& serie = pedido.serie;
  const std::string& inicial = pedido.numero_inicial_texto;
  const std::string& final_ = pedido.numero_final_texto;
  // Only the Id pads series and numbers; the elements below carry them as received. Series "1"
  // with 100 to 105 gives 001, 000000100 and 000000105. A ten-digit number is not cut, so it makes
  // the Id longer.
  const std::string id = "ID" + cuf + ano + cnpj_digitos + modelo + nfe::PreencherZeros(serie, 3) +
                         nfe::PreencherZeros(inicial, 9) + nfe::PreencherZeros(final_, 9);

  nfe::InitXml();
  nfe::XmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc) throw std::runtime_error("Falha ao criar o documento de inutilização.");
  xmlNodePtr root =
      xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>("inutNFe"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  // xmlNewNs only declares the namespace on the root; xmlSetNs is what places the element in it.
  xmlSetNs(root, xmlNewNs(root, reinterpret_cast<const xmlChar*>(nfe::kNfeNs), nullptr));
  xmlNewProp(root, reinterpret_cast<const xmlChar*>("versao"),
             reinterpret_cast<const xmlChar*>("4.00"));
  xmlNodePtr inf = nfe::AddChild(root, "infInut");
  xmlNewProp(inf, reinterpret_cast<const xmlChar*>("Id"),
             reinterpret_cast<const xmlChar*>(id.c_str()));
  nfe::AddChildText(inf, "tpAmb", std::to_string(ambiente));
  nfe::AddChildText(inf, "xServ", "INUTILIZAR");
  nfe::AddChildText(inf, "cUF", cuf);
  nfe::AddChildText(inf, "ano", ano);
  nfe::AddChildText(inf, "CNPJ", cnpj_digitos);
  nfe::AddChildText(inf, "mod", modelo);
  nfe::AddChildText(inf, "serie", serie);
  nfe::AddChildText(inf, "nNFIni", inicial);
  nfe::AddChildText(inf, "nNFFin", final_);
  nfe::AddChildText(inf, "xJust", texto_do_evento(pedido.justificativa, kMaximoJustificativa));
  return nfe::CorrigirUtf8(nfe::SerializeXml(doc));
}

}  // namespace korvana::eventos
