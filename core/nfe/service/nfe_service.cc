#include "core/nfe/service/nfe_service.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/config/request_values.h"
#include "core/config/station_config.h"
#include "core/nfe/service/clientes_sefaz.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "core/nfe/service/validacao.h"
#include "core/nfe/service/validade_certificado.h"

namespace korvana::service {

const NFeService nfe_service;

std::optional<Json> NFeService::_validar_dados_emissao(const Json& company,
                                                       const Json& request) const {
  return validar_dados_emissao(company, request);
}

std::optional<Json> NFeService::_validar_dados_evento(const Json& company, const Json& request,
                                                      std::type_index tipo) const {
  return validar_dados_evento(company, request, tipo);
}

std::string NFeService::_decifrar_erro_schema(std::string_view motivo,
                                              const DocumentoEnviado& enviado) const {
  return decifrar_erro_schema(motivo, enviado);
}

std::unique_ptr<CertificadoTemporario> NFeService::_certificado_temporario(
    std::string_view cert_base64) const {
  return std::make_unique<CertificadoTemporario>(cert_base64);
}

std::optional<Json> NFeService::_verificar_certificado(const Json& company,
                                                       const std::string& cert_der) const {
  const ValidadeCertificado v = validade_do_certificado(cert_der, text_or(company, "senha", ""));
  const Instante agora = std::chrono::system_clock::now();
  if (auto recusa = certificado_fora_da_validade(company, v, agora)) {
    escrever_console("\n[!] " + *recusa);
    return Json{{"status", "error"}, {"message", *recusa}};
  }
  // The settings are read only for a certificate that may be near its end.
  if (dias_restantes(v, agora) <= 365) {
    if (auto aviso = aviso_validade(company, v, agora, config::certificate_warning_days()))
      avisar_bandeja(text_or(company, "cnpj", "") + "|" + data_brasil(v.fim), *aviso);
  }
  return std::nullopt;
}

Json NFeService::_certificado_recusado(const Json& company, const std::exception& e) const {
  const std::string texto = "Empresa " + nome_da_empresa(company) + ": " + e.what() +
                            " Nenhum documento em contingência foi emitido.";
  escrever_console("\n[!] " + texto);
  return Json{{"status", "error"}, {"message", texto}};
}

std::shared_ptr<nfe::ComunicacaoSefaz> NFeService::_get_comunicacao(
    const Json& company, const Json& request, const std::string& cert_der) const {
  // The state whose SEFAZ is addressed: the address's state, else the
  // record's uf (the pre-flight check accepts either).
  std::string uf;
  if (company.contains("address") && company["address"].is_object())
    uf = text_or(company["address"], "state", "");
  if (uf.empty()) uf = text_or(company, "uf", "");
  if (uf.empty()) throw std::runtime_error("A UF (Estado) da empresa não foi informada.");
  const bool homologacao = ambiente_do_pedido(request) == kAmbienteHomologacao;
  return cliente_sefaz(uf, homologacao, cert_der, text_or(company, "senha", ""));
}

nfe::XmlDoc NFeService::_assinar_xml(nfe::XmlDoc doc, const std::string& cert_der,
                                     const std::string& senha) const {
  return assinador(cert_der, senha)->Assinar(std::move(doc));
}

std::string NFeService::_assinar_xml(std::string xml, const std::string& cert_der,
                                     const std::string& senha) const {
  return assinador(cert_der, senha)->AssinarTexto(std::move(xml));
}

}  // namespace korvana::service
