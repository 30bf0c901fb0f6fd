// The fiscal events: cancellation, correction letter (CC-e) and
// inutilization (processar_evento).
#include <libxml/tree.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "core/config/request_values.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/nfe_service.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "core/nfe/service/validacao_schema.h"
#include "toolkit/base64.h"

namespace korvana::service {
namespace {

std::string GerarXmlEvento(const Json& company, const Json& request, std::type_index tipo) {
  if (tipo == typeid(eventos::CancelamentoBuilder))
    return eventos::CancelamentoBuilder(company, request).gerar_xml();
  if (tipo == typeid(eventos::CCeBuilder)) return eventos::CCeBuilder(company, request).gerar_xml();
  if (tipo == typeid(eventos::InutilizacaoBuilder))
    return eventos::InutilizacaoBuilder(company, request).gerar_xml();
  throw std::runtime_error("Tipo de evento desconhecido.");
}

// The event's own values inside retEvento replace the lot's.
void LerRetEvento(SefazReply& reply) {
  try {
    nfe::XmlDoc doc = nfe::ParseXml(reply.raw_xml);
    auto dentro = [&](const char* nome) -> xmlNodePtr {
      return nfe::FindFirst(
          doc, std::string("//*[local-name()='retEvento']//*[local-name()='") + nome + "']");
    };
    if (xmlNodePtr n = dentro("cStat")) reply.cStat = nfe::NodeText(n);
    if (xmlNodePtr n = dentro("nProt")) reply.nProt = nfe::NodeText(n);
    if (xmlNodePtr n = dentro("xMotivo")) reply.xMotivo = nfe::NodeText(n);
  } catch (const std::exception& e) {
    escrever_console(std::string("Erro ao fazer deep parse do evento: ") + e.what());
  }
}

}  // namespace

Json NFeService::processar_evento(const Json& company, const Json& request,
                                  std::type_index tipo) const {
  if (auto erro = _validar_dados_evento(company, request, tipo)) return *erro;
  const bool inutilizacao = tipo == typeid(eventos::InutilizacaoBuilder);
  try {
    nfe::XmlDoc doc = nfe::ParseXml(GerarXmlEvento(company, request, tipo));
    auto cert = _certificado_temporario(text_or(company, "cert_base64", ""));
    if (auto recusa = _verificar_certificado(company, cert->der())) return *recusa;
    nfe::XmlDoc assinado =
        _assinar_xml(std::move(doc), cert->der(), text_or(company, "senha", ""));
    if (auto erro = validar_schema(assinado, Envio::kEvento)) return *erro;
    auto comunicacao = _get_comunicacao(company, request, cert->der());

    std::string label;
    if (inutilizacao) {
      label = rotulo_modelo(text_or(request, "modelo", "65"));
    } else {
      const std::string chave = text_or(request, "chave", "");
      label = rotulo_modelo(chave.size() >= 22 ? chave.substr(20, 2) : "");
    }

    const nfe::RespostaSefaz resposta = inutilizacao ? comunicacao->Inutilizar(label, assinado)
                                                     : comunicacao->EnviarEvento(label, assinado);

    SefazReply reply = _parse_sefaz_response(resposta, DocumentoEnviado(assinado));
    if (!inutilizacao) LerRetEvento(reply);

    const std::string xml_b64 = nfe::Base64Encode(nfe::SerializeXml(assinado));
    const std::string cstat = reply.cStat.value_or("");
    const bool sucesso = inutilizacao ? cstat == "102" : (cstat == "135" || cstat == "136");
    const int codigo = codigo_status(reply.cStat);
    return resultado_envio(sucesso ? "authorized" : "rejected", texto_ou_nulo(reply.nProt),
                           xml_b64, sefaz_status(codigo, texto_ou_nulo(reply.xMotivo)));
  } catch (const nfe::CertificadoRecusado& e) {
    return _certificado_recusado(company, e);
  } catch (const std::exception& e) {
    escrever_falha("processar_evento", e);
    throw std::runtime_error(std::string("Falha no processamento do evento: ") + e.what());
  }
}

}  // namespace korvana::service
