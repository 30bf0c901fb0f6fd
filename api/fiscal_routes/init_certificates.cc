/*
 * Gathers what an init's certificates say into plain values first and publishes them second.
 * read_init_certificates returns its findings instead of registering them, so init_station can
 * look at `recusa` and turn the whole init down while the registry and the table are still
 * untouched. Once the registry has run, publicar hands the same entries to the table and the tray,
 * working out the expiry notice again from its own reading of the clock.
 */
#include "api/fiscal_routes/init_certificates.h"

#include <chrono>
#include <exception>

#include "core/store/company_registry.h"
#include "core/config/request_values.h"
#include "core/nfe/service/certificado_temporario.h"

namespace korvana::fiscal_routes {

InitCertificates read_init_certificates(const Json& body, double dias_aviso) {
  InitCertificates out;
  // No error here: the result stays empty, with no refusal and no warnings, and the registry gives
  // the verdict on such a body.
  if (!body.is_object() || !body.contains("companies") || !body["companies"].is_array())
    return out;
  const Json developer = body.value("developer", Json::object());
  const auto agora = std::chrono::system_clock::now();
  for (const Json& element : body["companies"]) {
    if (!element.is_object() || !element.contains("companyId") || !element["companyId"].is_string())
      break;
    InitCertificates::Empresa e;
    e.company_id = element["companyId"].get<std::string>();
    StatusOr<store::CompanyRecord> record = store::make_company_record(element, developer);
    if (!record.ok()) break;  // the registry refuses it with its own message
    e.record = std::move(record).value();
    const registros::Credenciais& credenciais = e.record.credenciais;
    if (!credenciais.certificado_base64) {
      // Nothing to read: the table shows it; the operations say so.
      e.erro = "nenhum certificado foi enviado (certificateBase64)";
      out.empresas.push_back(std::move(e));
      continue;
    }
    // An exception from one certificate becomes that company's `erro` and leaves `validade` unset,
    // which the branch below takes as "could not be read"; the loop then goes on with the next
    // company.
    try {
      service::CertificadoTemporario cert(credenciais.revelar_certificado());
      e.validade = service::validade_do_certificado(cert.der(), credenciais.revelar_senha());
    } catch (const std::exception& ex) {
      e.erro = ex.what();  // never the password: the readers leave it out
    }
    if (e.validade) {
      // The first divergence in list order is the one reported. A certificate that could not be
      // read has no holder to compare, so it warns but cannot refuse the init.
      if (!out.recusa) out.recusa = service::cnpj_divergente(e.company_id, e.record, *e.validade);
      if (auto aviso = service::aviso_validade(e.record, *e.validade, agora, dias_aviso))
        out.avisos.push_back(*aviso);
    } else {
      out.avisos.push_back("O certificado digital da empresa " + e.company_id + " (" +
                           service::nome_da_empresa(e.record) + ") não pôde ser lido: " + e.erro +
                           ". Emissões e eventos desta empresa vão falhar até que ele seja "
                           "corrigido.");
    }
    out.empresas.push_back(std::move(e));
  }
  return out;
}

void InitCertificates::publicar(service::QuadroCertificados& quadro, double dias_aviso) const {
  const auto agora = std::chrono::system_clock::now();
  for (const Empresa& e : empresas) {
    quadro.registrar(e.company_id, e.record, e.validade, e.erro);
    if (!e.validade) continue;
    // The key joins CNPJ and end date, so a renewed certificate with a new end date counts as
    // another one for the once-a-day limit.
    if (auto aviso = service::aviso_validade(e.record, *e.validade, agora, dias_aviso))
      quadro.avisar_bandeja(e.record.cnpj_texto + "|" +
                                  service::data_brasil(e.validade->fim),
                              *aviso);
  }
}

}  // namespace korvana::fiscal_routes
