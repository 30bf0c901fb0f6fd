// The certificates of a "POST /api/fiscal/init": each company's A1
// certificate read before anything is registered, its holder's CNPJ checked
// against the company's (a certificate of another company refuses the whole
// init), and its validity turned into the answer's `warnings`, the table the
// home page and "GET /api/fiscal/status" show, and the once-a-day tray
// notice (core/nfe/service/validade_certificado.h).
//
// A certificate that cannot be read (wrong password, damaged file) does not
// stop the init: it is a warning, and the company's operations then fail
// with the reading's message as before. A company sent without any
// certificate gets no warning in the answer (the table still shows it).
//
// Plain values; the functions may be called from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_INIT_CERTIFICATES_H_
#define KORVANA_API_FISCAL_ROUTES_INIT_CERTIFICATES_H_

#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/registros/empresa.h"
#include "core/nfe/service/validade_certificado.h"

namespace korvana::fiscal_routes {

struct InitCertificates {
  struct Empresa {
    std::string company_id;
    registros::CompanyRecord record;  // the company record (make_company_record)
    std::optional<service::ValidadeCertificado> validade;
    std::string erro;  // why the certificate could not be read
  };
  std::vector<Empresa> empresas;   // the elements the registry will take, in order
  std::optional<std::string> recusa;  // a certificate of another company
  std::vector<std::string> avisos;    // for the answer's `warnings`

  // Puts what was found into `quadro` and gives its tray notices (at most
  // once a day per certificate).
  void publicar(service::QuadroCertificados& quadro, double dias_aviso) const;
};

// Reads the certificates of body["companies"] up to the first element the
// registry will refuse (not an object, no text companyId); `dias_aviso` is
// the warning window (certificate_expiry_warning_days).
InitCertificates read_init_certificates(const Json& body, double dias_aviso);

}  // namespace korvana::fiscal_routes

#endif  // KORVANA_API_FISCAL_ROUTES_INIT_CERTIFICATES_H_
