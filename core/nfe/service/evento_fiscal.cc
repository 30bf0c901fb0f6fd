// The fiscal events: cancellation, correction letter (CC-e) and
// inutilization (processar_evento).
#include <libxml/tree.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/nfe_service.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "core/nfe/service/validacao.h"
#include "core/nfe/service/validacao_schema.h"
#include "toolkit/base64.h"

namespace korvana::service {
namespace {

// Picks the builder from the alternative the variant holds. The last line assumes an
// inutilization, so a new kind of request needs its own branch above it; otherwise std::get throws
// std::bad_variant_access.
std::string gerar_xml_evento(const registros::CompanyRecord& company,
                           const registros::PedidoEvento& pedido) {
  if (const auto* p = std::get_if<registros::PedidoCancelamento>(&pedido))
    return eventos::CancelamentoBuilder(company, *p).gerar_xml();
  if (const auto* p = std::get_if<registros::PedidoCartaCorrecao>(&pedido))
    return eventos::CCeBuilder(company, *p).gerar_xml();
  return eventos::InutilizacaoBuilder(company, std::get<registros::PedidoInutilizacao>(pedido))
      .gerar_xml();
}

// The lambda's explicit return type keeps std::visit from copying: the result refers into `pedido`
// and is valid only as long as it is. Each alternative must have an `ambiente` member.
const registros::AmbienteDoPedido& ambiente_de(const registros::PedidoEvento& pedido) {
  return std::visit([](const auto& p) -> const registros::AmbienteDoPedido& { return p.ambiente; },
                    pedido);
}

// The model label: an inutilization's model; the access key's (its 21st and
// 22nd characters) for the others.
std::string rotulo_de(const registros::PedidoEvento& pedido) {
  if (const auto* p = std::get_if<registros::PedidoInutilizacao>(&pedido))
    return rotulo_modelo(p->modelo);
  const std::string& chave = std::holds_alternative<registros::PedidoCancelamento>(pedido)
                                 ? std::get<registros::PedidoCancelamento>(pedido).chave
                                 : std::get<registros::PedidoCartaCorrecao>(pedido).chave;
  // Offset 20 is the 21st character, so a key with "65" there asks for the label of model 65. A
  // key under 22 characters passes "" instead of letting substr throw or return a cut model.
  return rotulo_modelo(chave.size() >= 22 ? chave.substr(20, 2) : "");
}

// The event's own values inside retEvento replace the lot's.
void ler_ret_evento(SefazReply& reply) {
  // Each value is replaced only if its element is found, so the lot's value stays for the others.
  // A body that cannot be parsed is logged and leaves the reply as it was.
  try {
    nfe::XmlDoc doc = nfe::ParseXml(reply.raw_xml);
    // Matching by local-name() finds the elements whatever namespace or prefix the reply uses.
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

// Problems found before transmission (data, certificate, schema) come back as a result, while
// other failures are logged and thrown as std::runtime_error.
registros::FiscalResult NFeService::processar_evento(const registros::CompanyRecord& company,
                                                     const registros::PedidoEvento& pedido) const {
  if (auto erro = validar_dados_evento(company, pedido)) return *erro;
  const bool inutilizacao = std::holds_alternative<registros::PedidoInutilizacao>(pedido);
  try {
    nfe::XmlDoc doc = nfe::ParseXml(gerar_xml_evento(company, pedido));
    auto cert = certificado_da_empresa(company);
    if (auto recusa = verificar_certificado(company, cert->der())) return *recusa;
    nfe::XmlDoc assinado =
        assinar_xml(std::move(doc), cert->der(), company.credenciais.revelar_senha());
    // Validation comes after signing, so that what is checked is the very tree that is
    // transmitted, signature included.
    if (auto erro = validar_schema(assinado, Envio::kEvento)) return registros::ler_resultado(*erro);
    auto comunicacao = comunicacao_sefaz(company, ambiente_de(pedido).ambiente(), cert->der());

    const std::string label = rotulo_de(pedido);
    const nfe::RespostaHttp resposta = inutilizacao ? comunicacao->Inutilizar(label, assinado)
                                                    : comunicacao->EnviarEvento(label, assinado);

    // The signed document goes along so that a schema refusal can be explained by the field at
    // fault; DocumentoEnviado only borrows it.
    SefazReply reply = parse_sefaz_response(resposta, DocumentoEnviado(assinado));
    // An event's own verdict sits inside retEvento, below the lot's status. Without this step the
    // test for 135 or 136 would look at the lot's code and record a registered event as rejected.
    if (!inutilizacao) ler_ret_evento(reply);

    const std::string xml_b64 = nfe::Base64Encode(nfe::SerializeXml(assinado));
    const std::string cstat = reply.cStat.value_or("");
    const bool sucesso = inutilizacao ? cstat == "102" : (cstat == "135" || cstat == "136");
    const int codigo = codigo_status(reply.cStat);
    return registro_envio(sucesso ? registros::Situacao::kAutorizado
                                  : registros::Situacao::kRejeitado,
                          reply.nProt, xml_b64, {codigo, reply.xMotivo});
  } catch (const nfe::CertificadoRecusado& e) {
    // A certificate refused at this stage is returned as a result, unlike the failures handled
    // below.
    return certificado_recusado(company, e);
  } catch (const std::exception& e) {
    escrever_falha("processar_evento", e);
    // This also covers errors after the request went out, such as an unreadable reply, so the
    // exception does not prove that SEFAZ did not register the event.
    throw std::runtime_error(std::string("Falha no processamento do evento: ") + e.what());
  }
}

}  // namespace korvana::service
