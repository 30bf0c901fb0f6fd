/*
 * Steps the fiscal operations share: decoding a company's certificate, checking its dates, making
 * the SEFAZ client and signing. The decoded bytes travel between them as `cert_der`; the check and
 * the client take the password from the company record, the signing steps from their caller. An
 * unusable certificate comes back as a refusal to return, while a missing state is thrown.
 */
#include "core/nfe/service/nfe_service.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/nfe/service/clientes_sefaz.h"
#include "core/nfe/service/resultado_fiscal.h"
#include "core/nfe/service/validacao.h"
#include "core/nfe/service/validade_certificado.h"

namespace korvana::service {

std::unique_ptr<CertificadoTemporario> NFeService::certificado_da_empresa(
    const registros::CompanyRecord& company) const {
  return std::make_unique<CertificadoTemporario>(company.credenciais.revelar_certificado());
}

std::optional<registros::FiscalResult> NFeService::verificar_certificado(
    const registros::CompanyRecord& company, const std::string& cert_der) const {
  const ValidadeCertificado v =
      validade_do_certificado(cert_der, company.credenciais.revelar_senha());
  // One instant serves both the refusal and the days left, so the two cannot disagree when the end
  // passes during the call.
  const Instante agora = std::chrono::system_clock::now();
  if (auto recusa = certificado_fora_da_validade(company, v, agora)) {
    escrever_console("\n[!] " + *recusa);
    return registros::recusa(*recusa);
  }
  // The settings are read only for a certificate that may be near its end.
  if (dias_restantes(v, agora) <= 365) {
    // With 366 days left no notice is given, whatever `dias_aviso_` would return. The key holds
    // the end date, so a renewed certificate gets notices of its own.
    if (auto aviso = aviso_validade(company, v, agora, dias_aviso_()))
      quadro_.avisar_bandeja(company.cnpj_texto + "|" + data_brasil(v.fim), *aviso);
  }
  return std::nullopt;
}

registros::FiscalResult NFeService::certificado_recusado(const registros::CompanyRecord& company,
                                                         const std::exception& e) const {
  // The failure's text runs straight into the next sentence, so it has to bring its own full stop.
  const std::string texto = "Empresa " + nome_da_empresa(company) + ": " +
                            e.what() + " Nenhum documento em contingência foi emitido.";
  escrever_console("\n[!] " + texto);
  return registros::recusa(texto);
}

std::shared_ptr<nfe::ComunicacaoSefaz> NFeService::comunicacao_sefaz(
    const registros::CompanyRecord& company, registros::AmbienteEmissao ambiente,
    const std::string& cert_der) const {
  // The state whose SEFAZ is addressed: the address's state, else the
  // record's uf (the pre-flight check accepts either).
  if (!company.uf) throw std::runtime_error("A UF (Estado) da empresa não foi informada.");
  // Any environment other than kHomologacao addresses production.
  return cliente_sefaz(*company.uf, ambiente == registros::AmbienteEmissao::kHomologacao,
                       cert_der, company.credenciais.revelar_senha());
}

nfe::XmlDoc NFeService::assinar_xml(nfe::XmlDoc doc, const std::string& cert_der,
                                     const std::string& senha) const {
  return assinador(cert_der, senha)->Assinar(std::move(doc));
}

std::string NFeService::assinar_xml(std::string xml, const std::string& cert_der,
                                     const std::string& senha) const {
  return assinador(cert_der, senha)->AssinarTexto(std::move(xml));
}

}  // namespace korvana::service
