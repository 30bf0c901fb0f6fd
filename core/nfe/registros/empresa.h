// CompanyRecord: the company as "POST /api/fiscal/init" registered it, read
// once from the registry's JSON record into the values the fiscal operations
// use, with its credentials held as Segredo (segredo.h).
//
// Unset values (absent, null, false, zero, empty text, empty list or empty
// object) are decided here: an unset value is nullopt, so no reader asks
// again.
//
// A plain value; the record owns copies of everything it holds. Reading from
// several threads at once is safe.
#ifndef KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_
#define KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_

#include <iosfwd>
#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/nfe/registros/segredo.h"

namespace korvana::registros {

// What the company signs and authenticates with.
struct Credenciais {
  std::optional<Segredo> certificado_base64;  // cert_base64: the PKCS#12 file in Base64
  std::optional<Segredo> senha;               // senha: the certificate's password
  // The CSC pairs of the NFC-e QR code ("" when absent or null).
  std::string id_csc_producao, id_csc_homologacao;
  Segredo csc_producao, csc_homologacao;

  // The certificate's text and the password ("" when unset), for the one
  // place that decodes or signs with them.
  const std::string& revelar_certificado() const;
  const std::string& revelar_senha() const;

  // What a test framework prints for them: nothing of the secrets.
  friend void PrintTo(const Credenciais&, std::ostream* os);
};

struct CompanyRecord {
  bool informada = false;  // the registry held a non-empty object
  std::optional<std::string> cnpj;  // as stored, not reduced to digits
  std::optional<std::string> ie;
  // The state whose SEFAZ serves the company: address.state, else uf.
  std::optional<std::string> uf;
  // name and cnpj as texts ("" when absent or null), as messages name the company.
  std::string nome, cnpj_texto;
  Credenciais credenciais;

  // {"name", "cnpj"}: what the certificate-validity messages name the
  // company by (validade_certificado.h); no credential.
  Json identificacao() const;

  // What a test framework prints for the record: its name and CNPJ only.
  friend void PrintTo(const CompanyRecord& r, std::ostream* os);
};

// The record of the registry's JSON `company` (anything but a non-empty
// object gives a record with informada false). Never throws.
CompanyRecord ler_empresa(const Json& company);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_
