// The emission flow (emitir_nota and its steps), the retrieval of a document
// SEFAZ already holds (resgatar_xml_sefaz, resgatar_entrada_outbox) and the
// transmission of a document issued in contingency (transmitir_contingencia).
#include <libxml/tree.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/service/envio_unico.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/nfe/service/nfe_service.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "core/nfe/service/validacao.h"
#include "core/nfe/service/validacao_schema.h"
#include "toolkit/base64.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/qrcode.h"

namespace korvana::service {
namespace {

constexpr std::chrono::milliseconds kTimeoutAutorizacao{10000};

// The access key of a prepared (not yet authorized) document: the Id of its
// infNFe without the leading "NFe".
std::string chave_do_inf_n_fe(const nfe::XmlDoc& doc) {
  xmlNodePtr inf = nfe::FindFirst(doc, "//nfe:infNFe");
  auto id = nfe::Attribute(inf, "Id");
  if (!inf || !id) throw std::runtime_error("O documento não tem o atributo Id em infNFe.");
  std::string chave = *id;
  if (chave.rfind("NFe", 0) == 0) chave = chave.substr(3);
  return chave;
}

std::string texto_obrigatorio(const nfe::XmlDoc& doc, const char* tag) {
  xmlNodePtr n = nfe::FindFirst(doc, std::string("//nfe:") + tag);
  if (!n)
    throw std::runtime_error(std::string("O documento autorizado não tem o elemento ") + tag + ".");
  return nfe::NodeText(n);
}

}  // namespace

struct NFeService::Emissao {
  std::string modelo;  // "55" or "65"
  std::string label;   // rotulo_modelo(modelo)
  int ambiente = 2;
  std::string id_csc, csc;  // NFC-e: the pair of the environment
  std::shared_ptr<const TabelasSefaz> tabelas;
  bool reenvio = false;  // the document an earlier attempt kept is sent again
  Json totais;           // of the first generation
  std::vector<std::string> avisos;  // the build's warnings
  nfe::XmlDoc preparado;  // signed and, for an NFC-e, with its QR code
};

struct NFeService::Autorizacao {
  bool enviado = false;               // the document went out (SEFAZ not known to be down)
  std::optional<std::string> falha;   // why SEFAZ was not reached
  nfe::ResultadoAutorizacao resposta;  // when it was
};

NFeService::Gerado NFeService::gerar_e_assinar(const registros::CompanyRecord& empresa,
                                               const registros::EmissionRequest& pedido,
                                               builders::ModoEmissao modo,
                                               const std::string& cert_der) const {
  builders::NFeBuilder builder(empresa, pedido, std::move(modo));
  // Built, cleaned and written once; its infNFe is signed as written.
  auto final_xml = builder.gerar_xml_final();
  Gerado g;
  g.assinado = assinar_xml(std::move(final_xml.xml), cert_der, empresa.credenciais.revelar_senha());
  g.totais = Json::object();
  g.totais["totalProducts"] = final_xml.totais.vProd.ToDouble();
  g.totais["totalDocument"] = final_xml.totais.vNF.ToDouble();
  g.avisos = std::move(final_xml.avisos);
  return g;
}

// The document to send: the one an earlier attempt of this sale kept in the
// outbox, else a new one, generated, signed and (NFC-e) given its QR code.
NFeService::Emissao NFeService::preparar_emissao(const registros::CompanyRecord& empresa,
                                                 const registros::EmissionRequest& pedido,
                                                 const Remessa* remessa, int ambiente,
                                                 const std::string& cert_der) const {
  Emissao e;
  e.modelo = pedido.modelo;
  e.ambiente = ambiente;
  // A retry of a sale whose document was kept before an earlier send
  // sends those very bytes again: same key, same digest.
  std::optional<EntradaOutbox> anterior = documento_guardado(remessa);
  if (anterior) e.modelo = anterior->modelo;
  e.reenvio = anterior.has_value();
  e.label = rotulo_modelo(e.modelo);
  if (e.modelo == "65") {
    const registros::Credenciais& c = empresa.credenciais;
    e.id_csc = ambiente == 1 ? c.id_csc_producao : c.id_csc_homologacao;
    e.csc = (ambiente == 1 ? c.csc_producao : c.csc_homologacao).revelar();
  }
  e.tabelas = tabelas_atuais();
  std::string xml;
  if (anterior) {
    xml = anterior->xml;
    e.totais = anterior->totais;
    e.avisos = builders::avisos_do_pedido(pedido);
  } else {
    Gerado gerado = gerar_e_assinar(empresa, pedido, {}, cert_der);
    e.totais = gerado.totais;
    e.avisos = std::move(gerado.avisos);
    xml = e.modelo == "65" ? nfe::AdicionarQrCodeTexto(std::move(gerado.assinado), e.id_csc, e.csc,
                                                       true, *e.tabelas->webservices)
                           : std::move(gerado.assinado);
  }
  // The one parse between building and sending.
  e.preparado = nfe::ParseXml(xml);
  return e;
}

// The online attempt. A SEFAZ known to be down is not waited for (see
// monitor_sefaz.h); one that cannot be reached is recorded there.
NFeService::Autorizacao NFeService::autorizar(
    const Emissao& e, const std::shared_ptr<nfe::ComunicacaoSefaz>& comunicacao,
    const Remessa* remessa) const {
  const ServicoSefaz servico{comunicacao->uf(), e.modelo, comunicacao->homologacao() ? 2 : 1};
  Autorizacao a;
  monitor_.usar_tabelas(e.tabelas);
  a.falha = monitor_.motivo_queda(servico);
  a.enviado = !a.falha;
  if (a.falha) return a;
  // Kept in the outbox before it leaves; nothing is sent otherwise.
  if (remessa && !e.reenvio)
    guardar_antes_de_enviar(*remessa, e.preparado, nfe::SerializeXml(e.preparado), e.modelo,
                            e.ambiente, e.totais);
  try {
    a.resposta = comunicacao->Autorizar(e.label, e.preparado, kTimeoutAutorizacao);
    monitor_.registrar_resposta(servico);
  } catch (const nfe::SefazUnreachable& ex) {
    a.falha = ex.what();
    monitor_.registrar_falha(servico, *a.falha, sonda_de_status(comunicacao, e.label));
  }
  return a;
}

// SEFAZ was not reached: an NFC-e is issued again, offline, in contingency;
// an NF-e has no such fallback.
registros::FiscalResult NFeService::emitir_em_contingencia(const registros::CompanyRecord& empresa,
                                                           const registros::EmissionRequest& pedido,
                                                           const Remessa* remessa, const Emissao& e,
                                                           const Autorizacao& tentativa,
                                                           const std::string& cert_der) const {
  const std::string& falha = *tentativa.falha;
  if (e.modelo != "65") {
    throw std::runtime_error("Sefaz inacessível e o modelo " + e.modelo +
                             " não suporta contingência offline. Erro: " + falha);
  }
  escrever_console(
      "\n[!] Falha de comunicação com a SEFAZ. Ativando contingência offline para NFC-e...");
  escrever_console("[i] Motivo: " + falha);
  const builders::ModoEmissao modo{registros::FormaEmissao::kContingenciaOfflineNfce,
                                   "Falha de comunicacao com a SEFAZ no momento da emissao"};
  Gerado contingencia = gerar_e_assinar(empresa, pedido, modo, cert_der);
  const std::string xml = nfe::AdicionarQrCodeTexto(std::move(contingencia.assinado), e.id_csc,
                                                    e.csc, false, *e.tabelas->webservices);
  const nfe::XmlDoc doc = nfe::ParseXml(xml);
  if (auto erro = validar_schema(doc, Envio::kEmissao)) return registros::ler_resultado(*erro);
  // Every contingency document handed out is kept until it is transmitted;
  // the online attempt's key only when that attempt went out.
  if (remessa)
    guardar_contingencia(*remessa, tentativa.enviado ? chave_do_inf_n_fe(e.preparado) : "", doc,
                         e.modelo, e.ambiente);
  const std::string chave = chave_do_inf_n_fe(doc);
  registros::FiscalResult r =
      registro_emissao(registros::Situacao::kContingencia, chave, "", nfe::Base64Encode(xml),
                       totais_de(e.totais),
                       {0, "Emitido em contingência offline devido a falha de rede"});
  r.motivo_contingencia = falha;
  return r;
}

// SEFAZ's answer: authorized, a duplicate (204) retrieved from SEFAZ, or
// rejected.
registros::FiscalResult NFeService::ler_autorizacao(nfe::ComunicacaoSefaz& comunicacao, const Emissao& e,
                                  const nfe::ResultadoAutorizacao& resposta) const {
  if (resposta.codigo == 0 && resposta.nfe_proc) {
    const nfe::XmlDoc& autorizado = *resposta.nfe_proc;
    const std::string chave = texto_obrigatorio(autorizado, "chNFe");
    const std::string protocolo = texto_obrigatorio(autorizado, "nProt");
    return registro_emissao(registros::Situacao::kAutorizado, chave, protocolo,
                            nfe::Base64Encode(resposta.nfe_proc_xml), totais_de(e.totais),
                            {100, "Autorizado o uso da NF-e"});
  }
  SefazReply reply = parse_sefaz_response(resposta, DocumentoEnviado(e.preparado));
  const int codigo = codigo_status(reply.cStat);
  if (codigo == 204) {
    escrever_console("\n[i] Duplicidade detectada (204). Tentando resgatar XML da Sefaz...");
    const std::string chave = chave_do_inf_n_fe(e.preparado);
    registros::FiscalResult resgate =
        resgatar_xml_sefaz(comunicacao, chave, e.preparado, e.label, e.totais);
    if (!resgate.erro()) return resgate;
  }
  return registro_emissao(registros::Situacao::kRejeitado, "", "", "", std::nullopt,
                          {codigo, reply.xMotivo});
}

registros::FiscalResult NFeService::emitir_nota(const registros::CompanyRecord& empresa,
                                                const registros::EmissionRequest& pedido,
                                                const Remessa* remessa) const {
  if (auto erro = validar_dados_emissao(empresa, pedido)) return registros::ler_resultado(*erro);
  try {
    const int ambiente = static_cast<int>(pedido.ambiente.exigir());
    auto cert = certificado_da_empresa(empresa);
    if (auto recusa = verificar_certificado(empresa, cert->der())) return *recusa;
    const Emissao emissao =
        preparar_emissao(empresa, pedido, remessa, ambiente, cert->der());
    if (!emissao.reenvio) {
      if (auto erro = validar_schema(emissao.preparado, Envio::kEmissao))
        return registros::ler_resultado(*erro);
    }
    auto comunicacao = comunicacao_sefaz(empresa, registros::ambiente_de(ambiente), cert->der());
    const Autorizacao tentativa = autorizar(emissao, comunicacao, remessa);
    registros::FiscalResult r = tentativa.falha
                                    ? emitir_em_contingencia(empresa, pedido, remessa, emissao,
                                                             tentativa, cert->der())
                                    : ler_autorizacao(*comunicacao, emissao, tentativa.resposta);
    // What the build wrote otherwise than the sale sent it (the same for a
    // document sent again: it was built from this very request).
    if (r.forma == registros::FiscalResult::Forma::kEmissao) r.avisos = emissao.avisos;
    return r;
  } catch (const nfe::CertificadoRecusado& e) {
    return certificado_recusado(empresa, e);
  } catch (const std::exception& e) {
    escrever_falha("emitir_nota", e);
    throw std::runtime_error(std::string("Falha na emissão: ") + e.what());
  }
}

registros::FiscalResult NFeService::resgatar_xml_sefaz(nfe::ComunicacaoSefaz& comunicacao,
                                                       const std::string& chave,
                                                       const nfe::XmlDoc& enviado,
                                                       const std::string& modelo,
                                                       const Json& totais) const {
  try {
    return registros::ler_resultado(resgatar(comunicacao, chave, nfe::SerializeXml(enviado),
                                             nfe::DigestValueDaNFe(enviado.root()), modelo, totais)
                                        .resultado);
  } catch (const std::exception& e) {
    registros::FiscalResult r;
    r.forma = registros::FiscalResult::Forma::kFalhaSefaz;
    r.situacao = registros::Situacao::kErro;
    r.sefaz = {0, std::string("Falha ao tentar resgatar a nota: ") + e.what()};
    return r;
  }
}

Resgate NFeService::resgatar_entrada_outbox(const registros::CompanyRecord& empresa,
                                            const EntradaOutbox& entrada) const {
  auto cert = certificado_da_empresa(empresa);
  if (auto recusa = verificar_certificado(empresa, cert->der()))
    throw std::runtime_error(recusa->mensagem);
  auto comunicacao =
      comunicacao_sefaz(empresa, registros::ambiente_de(entrada.ambiente), cert->der());
  return resgatar(*comunicacao, entrada.chave, entrada.xml, entrada.digest_value,
                  rotulo_modelo(entrada.modelo), entrada.totais);
}

registros::FiscalResult NFeService::transmitir_contingencia(
    const registros::CompanyRecord& empresa, const registros::PedidoTransmissao& pedido,
    Outbox* outbox) const {
  try {
    const std::string& b64 = pedido.xml_base64;
    nfe::XmlDoc doc = nfe::ParseXml(nfe::Base64Decode(b64));
    xmlNodePtr mod = nfe::FindFirst(doc, "//nfe:mod");
    const std::string label = (mod && nfe::NodeText(mod) == "55") ? "nfe" : "nfce";
    if (auto erro = validar_schema(doc, Envio::kTransmissao)) return registros::ler_resultado(*erro);

    auto cert = certificado_da_empresa(empresa);
    if (auto recusa = verificar_certificado(empresa, cert->der())) return *recusa;
    const registros::AmbienteEmissao ambiente = pedido.ambiente.ambiente();
    auto comunicacao = comunicacao_sefaz(empresa, ambiente, cert->der());
    // The online attempt this document replaced may have been authorized
    // after all: found out before this one is sent; then it is not sent.
    const std::string chave = outbox ? chave_do_inf_n_fe(doc) : "";
    std::optional<TentativaOnline> online;
    if (outbox) online = consultar_tentativa_online(*outbox, *comunicacao, label, chave);
    if (online && online->autorizada)
      return registros::ler_resultado(tentativa_online_autorizada(*online, chave, b64));
    nfe::ResultadoAutorizacao resposta = comunicacao->Autorizar(label, doc);

    registros::FiscalResult r;
    if (resposta.codigo == 0 && resposta.nfe_proc) {
      r = registro_envio(registros::Situacao::kAutorizado,
                         texto_obrigatorio(*resposta.nfe_proc, "nProt"),
                         nfe::Base64Encode(resposta.nfe_proc_xml), {100, "Autorizado o uso da NF-e"});
    } else {
      SefazReply reply = parse_sefaz_response(resposta, DocumentoEnviado(doc));
      const int codigo = codigo_status(reply.cStat);
      const bool duplicada = reply.cStat && *reply.cStat == "204";
      r = registro_envio(duplicada ? registros::Situacao::kAutorizado
                                   : registros::Situacao::kRejeitado,
                         reply.nProt, b64, {codigo, reply.xMotivo});
    }
    if (outbox) encerrar_contingencia(*outbox, chave, registros::para_json(r));
    return r;
  } catch (const nfe::CertificadoRecusado& e) {
    return certificado_recusado(empresa, e);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Erro na retentativa de contingência: ") + e.what());
  }
}

}  // namespace korvana::service
