// What the agent knows of each company's A1 certificate: its validity
// (notBefore, notAfter) and its holder's CNPJ, read at init and at every
// operation that uses it, and what follows from them.
//
//  - An operation whose certificate is expired or not yet valid is refused
//    before anything is signed or sent (certificado_fora_da_validade): a
//    document signed with it can never be authorized, so not even a
//    contingency document is made.
//  - A certificate whose CNPJ root (first 8 characters) is not the
//    company's is refused at init (cnpj_divergente).
//  - Within the warning window (certificate_warning_days, 30 by default) or
//    outside its validity the certificate is warned about (aviso_validade):
//    in the init answer, on the home page, in "GET /api/fiscal/status" and
//    as a tray notice at most once a day per certificate
//    (QuadroCertificados::avisar_bandeja).
//
// QuadroCertificados keeps, per company id, what the last init found, for
// the home page and the status route, and when each certificate's tray
// notice was last given; it holds no secret (name, CNPJ, dates, the
// reading's error text). The agent's board belongs to its fiscal parts
// (api/fiscal_routes/fiscal_parts.h), which hand it to the init route, the
// fiscal service, the status route and the home page; main sets its tray
// listener.
//
// Thread-safety: every function may be called from any thread; the table
// and the notice memory each have their own mutex, never held across a
// certificate parse or the notice listener.
#ifndef KORVANA_CORE_NFE_SERVICE_VALIDADE_CERTIFICADO_H_
#define KORVANA_CORE_NFE_SERVICE_VALIDADE_CERTIFICADO_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/registros/empresa.h"

namespace korvana::service {

using Instante = std::chrono::system_clock::time_point;

struct ValidadeCertificado {
  std::string cnpj;  // the holder's CNPJ, "" when the certificate carries none
  Instante inicio;   // notBefore
  Instante fim;      // notAfter
};

// The validity of the PKCS#12 certificate `cert_der` with password `senha`
// (read once and kept, as the signer is: clientes_sefaz.h). Throws when it
// cannot be read.
ValidadeCertificado validade_do_certificado(const std::string& cert_der, const std::string& senha);

// "EMPRESA X LTDA (CNPJ 11.111.111/0001-91)": the company as messages name it.
std::string nome_da_empresa(const registros::CompanyRecord& company);
// "31/12/2026" in Brasília time.
std::string data_brasil(Instante t);
// Whole days left until `fim`, rounded up; 0 or less once expired.
long long dias_restantes(const ValidadeCertificado& v, Instante agora);

// While the certificate is expired or not yet valid at `agora`: the message
// that refuses the operation, naming the company and the date.
std::optional<std::string> certificado_fora_da_validade(const registros::CompanyRecord& company,
                                                        const ValidadeCertificado& v,
                                                        Instante agora);
// When the certificate's CNPJ root differs from the company's `cnpj`: the
// message that refuses the init. nullopt when they match or either is
// unknown (no CNPJ in the certificate, a company document that is no CNPJ).
std::optional<std::string> cnpj_divergente(const std::string& company_id,
                                           const registros::CompanyRecord& company,
                                           const ValidadeCertificado& v);
// The warning for a certificate outside its validity or within
// `dias_aviso` days of its end; nullopt otherwise.
std::optional<std::string> aviso_validade(const registros::CompanyRecord& company,
                                          const ValidadeCertificado& v, Instante agora,
                                          double dias_aviso);

class QuadroCertificados {
 public:
  // The tray notice: `ouvinte` receives the text of each notice (main wires
  // it to the tray). avisar_bandeja hands `texto` to it at most once every
  // 24 hours per `chave` (a certificate), and logs it at WARNING each time.
  void definir_ouvinte_bandeja(std::function<void(const std::string&)> ouvinte);
  void avisar_bandeja(const std::string& chave, const std::string& texto);
  // Forgets when each notice was last given (tests).
  void esquecer_avisos_bandeja();

  // What the init of `company_id` found: the certificate's validity, or why
  // it could not be read. Keeps the company's name and CNPJ only.
  void registrar(const std::string& company_id, const registros::CompanyRecord& company,
                 std::optional<ValidadeCertificado> validade, const std::string& erro);
  // [{"companyId", "name", "cnpj", "certificateCnpj", "validFrom",
  //   "validUntil", "daysLeft", "situation", "warning"}] in company-id order;
  // situation is "valid", "expiring", "expired", "notYetValid" or
  // "unreadable"; times UTC ("2026-12-21T13:05:00Z"), null when unknown;
  // warning is text or null.
  Json estado(Instante agora, double dias_aviso) const;

 private:
  struct Entrada {
    registros::CompanyRecord company;  // name and cnpj only (CompanyRecord::identificacao)
    std::optional<ValidadeCertificado> validade;
    std::string erro;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entrada> entradas_;  // guarded by mu_

  std::mutex avisos_mu_;
  std::function<void(const std::string&)> ouvinte_bandeja_;  // guarded by avisos_mu_
  std::map<std::string, std::chrono::steady_clock::time_point> ultimos_avisos_;  // avisos_mu_
};

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_VALIDADE_CERTIFICADO_H_
