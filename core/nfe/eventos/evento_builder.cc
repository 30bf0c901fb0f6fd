#include "core/nfe/eventos/evento_builder.h"

#include <stdexcept>

#include "core/nfe/builders/fonte_memoria.h"
#include "core/config/request_values.h"
#include "toolkit/ibge.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::eventos {
namespace {

std::string EstadoDaEmpresa(const Json& company) {
  if (company.is_object()) {
    const auto address = company.find("address");
    if (address != company.end() && !is_unset_at(*address, "state")) {
      return as_text((*address)["state"]);
    }
    if (!is_unset_at(company, "uf")) return as_text(company["uf"]);
  }
  return "PR";
}

// tpAmb is one digit.
int Ambiente(const Json& payload) {
  const long long value = ambiente_do_pedido(payload);
  if (value < 0 || value > 9) {
    throw std::invalid_argument("Ambiente inválido: " + as_text(payload["environment"]));
  }
  return static_cast<int>(value);
}

std::string Digitos(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string Maiusculas(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The last two characters of `text` (all of it when shorter).
std::string DoisUltimos(const std::string& text) {
  size_t start = text.size();
  for (int found = 0; start > 0 && found < 2;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++found;
  }
  return text.substr(start);
}

}  // namespace

EventoBuilderBase::EventoBuilderBase(const Json& company_record, const Json& event_request)
    : company(company_record),
      payload(event_request),
      cnpj(text_unless_null(company_record, "cnpj")),
      uf(EstadoDaEmpresa(company_record)),
      ambiente(Ambiente(event_request)),
      homologacao(ambiente == 2) {}

std::string EventoBuilderBase::_serializar_e_limpar(std::shared_ptr<nfe::Evento> evento,
                                                    std::string_view tag_raiz) const {
  builders::FonteMemoria fonte(evento);
  nfe::SerializacaoEvento serializador(fonte, homologacao);
  const nfe::XmlDoc doc = serializador.SerializarEvento(*evento, tag_raiz);
  return nfe::CorrigirUtf8(nfe::SerializeXml(doc));
}

std::string CancelamentoBuilder::gerar_xml() {
  auto evento = std::make_shared<nfe::EventoCancelamento>();
  evento->cnpj = cnpj;
  evento->uf = uf;
  evento->chave = nfe::Aparar(text_unless_null(payload, "chave"));  // as the validation reads it
  evento->protocolo = text_unless_null(payload, "protocolo");
  evento->justificativa = nfe::Aparar(text_unless_null(payload, "justificativa"));
  evento->data_emissao = nfe::DataHoraLocal::Agora();
  return _serializar_e_limpar(evento, "evento");
}

std::string CCeBuilder::gerar_xml() {
  auto evento = std::make_shared<nfe::EventoCartaCorrecao>();
  evento->cnpj = cnpj;
  evento->uf = uf;
  evento->chave = nfe::Aparar(text_unless_null(payload, "chave"));  // as the validation reads it
  if (payload.is_object() && payload.contains("sequencia") && !payload["sequencia"].is_null()) {
    const auto seq = int_value(payload["sequencia"]);
    if (!seq || *seq < -1000000 || *seq > 1000000) {
      throw std::invalid_argument("A sequência da Carta de Correção não é um número inteiro: " +
                                  as_text(payload["sequencia"]));
    }
    evento->sequencia = static_cast<int>(*seq);
  }
  evento->correcao = nfe::Aparar(text_unless_null(payload, "correcao"));
  evento->data_emissao = nfe::DataHoraLocal::Agora();
  return _serializar_e_limpar(evento, "evento");
}

std::string InutilizacaoBuilder::gerar_xml() {
  const std::string ano = DoisUltimos(text_unless_null(payload, "ano"));
  const std::string cuf = nfe::CodigoUf(Maiusculas(uf));
  const std::string cnpj_digitos = Digitos(cnpj);
  const std::string modelo = text_unless_null(payload, "modelo", "65");
  const std::string serie = text_unless_null(payload, "serie", "1");
  const std::string inicial = text_unless_null(payload, "numeroInicial", "0");
  const std::string final_ = text_unless_null(payload, "numeroFinal", "0");
  const std::string id = "ID" + cuf + ano + cnpj_digitos + modelo + nfe::PreencherZeros(serie, 3) +
                         nfe::PreencherZeros(inicial, 9) + nfe::PreencherZeros(final_, 9);

  nfe::InitXml();
  nfe::XmlDoc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!doc) throw std::runtime_error("Falha ao criar o documento de inutilização.");
  xmlNodePtr root =
      xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>("inutNFe"), nullptr);
  xmlDocSetRootElement(doc.get(), root);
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
  nfe::AddChildText(inf, "xJust", nfe::Aparar(text_unless_null(payload, "justificativa")));
  return nfe::CorrigirUtf8(nfe::SerializeXml(doc));
}

}  // namespace korvana::eventos
