#include "core/nfe/eventos/evento_builder.h"

#include <stdexcept>

#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/eventos/texto.h"
#include "toolkit/ibge.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::eventos {
namespace {

std::string EstadoDaEmpresa(const Json& company) {
  if (company.is_object()) {
    const auto address = company.find("address");
    if (address != company.end() && !AusenteOuVazio(*address, "state")) {
      return TextoDe((*address)["state"]);
    }
    if (!AusenteOuVazio(company, "uf")) return TextoDe(company["uf"]);
  }
  return "PR";
}

int Ambiente(const Json& payload) {
  if (!payload.is_object() || !payload.contains("environment") ||
      payload["environment"].is_null()) {
    return 2;
  }
  const auto value = NumeroInteiro(payload["environment"]);
  if (!value || *value < 0 || *value > 9) {
    throw std::invalid_argument("Ambiente inválido: " + TextoDe(payload["environment"]));
  }
  return static_cast<int>(*value);
}

std::string PreencherZeros(std::string text, size_t largura) {
  if (text.size() < largura) text.insert(0, largura - text.size(), '0');
  return text;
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
      cnpj(TextoDoCampo(company_record, "cnpj")),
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
  evento->chave = Aparar(TextoDoCampo(payload, "chave"));  // as the validation reads it
  evento->protocolo = TextoDoCampo(payload, "protocolo");
  evento->justificativa = Aparar(TextoDoCampo(payload, "justificativa"));
  evento->data_emissao = nfe::DataHoraLocal::Agora();
  return _serializar_e_limpar(evento, "evento");
}

std::string CCeBuilder::gerar_xml() {
  auto evento = std::make_shared<nfe::EventoCartaCorrecao>();
  evento->cnpj = cnpj;
  evento->uf = uf;
  evento->chave = Aparar(TextoDoCampo(payload, "chave"));  // as the validation reads it
  if (payload.is_object() && payload.contains("sequencia") && !payload["sequencia"].is_null()) {
    const auto seq = NumeroInteiro(payload["sequencia"]);
    if (!seq || *seq < -1000000 || *seq > 1000000) {
      throw std::invalid_argument("A sequência da Carta de Correção não é um número inteiro: " +
                                  TextoDe(payload["sequencia"]));
    }
    evento->sequencia = static_cast<int>(*seq);
  }
  evento->correcao = Aparar(TextoDoCampo(payload, "correcao"));
  evento->data_emissao = nfe::DataHoraLocal::Agora();
  return _serializar_e_limpar(evento, "evento");
}

std::string InutilizacaoBuilder::gerar_xml() {
  const std::string ano = DoisUltimos(TextoDoCampo(payload, "ano"));
  const std::string cuf = nfe::CodigoUf(Maiusculas(uf));
  const std::string cnpj_digitos = Digitos(cnpj);
  const std::string modelo = TextoDoCampo(payload, "modelo", "65");
  const std::string serie = TextoDoCampo(payload, "serie", "1");
  const std::string inicial = TextoDoCampo(payload, "numeroInicial", "0");
  const std::string final_ = TextoDoCampo(payload, "numeroFinal", "0");
  const std::string id = "ID" + cuf + ano + cnpj_digitos + modelo + PreencherZeros(serie, 3) +
                         PreencherZeros(inicial, 9) + PreencherZeros(final_, 9);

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
  nfe::AddChildText(inf, "xJust", Aparar(TextoDoCampo(payload, "justificativa")));
  return nfe::CorrigirUtf8(nfe::SerializeXml(doc));
}

}  // namespace korvana::eventos
