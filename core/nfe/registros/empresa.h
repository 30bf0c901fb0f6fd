// CompanyRecord: the whole company as "POST /api/fiscal/init" registered it
// (store::make_company_record builds it from the request, ler_empresa from the
// registry's JSON form of a record), read once into the values the fiscal
// operations, the builders and the diagnostics use, with its credentials and
// the technical responsible's CSRT held as Segredo (segredo.h).
//
// Unset values (absent, null, false, zero, empty text, empty list or empty
// object) are decided here: an unset value is nullopt, so no reader asks
// again. Where the document writes what was sent (an empty street stays
// empty), a field says so: it is then the value's text, nullopt only when the
// key is absent. Texts are the values' plain text forms (request_values.h:
// the integer 1 and the text "1" both give "1").
//
// A plain value; the record owns copies of everything it holds. Reading from
// several threads at once is safe. Nothing of the credentials is printed by
// PrintTo.
#ifndef KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_
#define KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_

#include <iosfwd>
#include <optional>
#include <string>

#include "core/config/json.h"
#include "core/nfe/registros/codigos.h"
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

// The company's `address`, stored as sent; these are the keys read.
struct EnderecoEmpresa {
  // As sent (the value's text; nullopt only when the key is absent).
  std::optional<std::string> cep;          // zipcode
  std::optional<std::string> logradouro;   // street
  std::optional<std::string> numero;       // number
  std::optional<std::string> bairro;       // district
  std::optional<std::string> uf;           // state
  std::optional<std::string> codigo_ibge;  // ibgeCode
  std::optional<std::string> municipio;    // city, when set
};

// The company's `fiscalDefaults`: the default tax codes, each when set.
struct PadroesFiscais {
  std::optional<std::string> csosn, cst, cst_pis_cofins;
  std::optional<std::string> cfop;  // defaultCfop
};

// The technical responsible for the software (`developer`).
struct ResponsavelTecnico {
  // cnpj, contato, email, fone as texts ("" when absent or null).
  std::string cnpj, contato, email, fone;
  std::optional<std::string> id_csrt;  // idCsrt, when set
  std::optional<Segredo> csrt;         // csrt, when set

  // What a test framework prints for it: its CNPJ only.
  friend void PrintTo(const ResponsavelTecnico& r, std::ostream* os);
};

struct CompanyRecord {
  bool informada = false;  // the registry held a non-empty object
  std::optional<std::string> cnpj;  // as stored, not reduced to digits
  std::optional<std::string> ie;
  // The state whose SEFAZ serves the company: address.state, else uf.
  std::optional<std::string> uf;
  // name and cnpj as texts ("" when absent or null), as messages name the company.
  std::string nome, cnpj_texto;
  std::optional<std::string> nome_dado;  // name as given: nothing when absent or null
  std::string nome_fantasia;             // nome_fantasia as text ("" when absent or null)
  // crt as the document writes it: its text, "1" when absent ("" for null).
  std::string crt_texto = "1";
  // The regime crt_texto names; nullopt for a text that is no CRT code.
  std::optional<RegimeTributario> crt = RegimeTributario::kSimplesNacional;
  EnderecoEmpresa endereco;
  PadroesFiscais padroes_fiscais;
  ResponsavelTecnico responsavel_tecnico;
  Credenciais credenciais;

  // A record with the name and CNPJ of this one and nothing else: what the
  // certificate-validity table keeps (validade_certificado.h).
  CompanyRecord identificacao() const;

  // What a test framework prints for the record: its name and CNPJ only.
  friend void PrintTo(const CompanyRecord& r, std::ostream* os);
};

// The record of the registry's JSON form of a company: the keys cnpj,
// cert_base64, senha, uf, name, nome_fantasia, ie, crt, the four CSC keys and
// the objects address, developer and fiscalDefaults (anything but a non-empty
// object gives a record with informada false). Never throws.
CompanyRecord ler_empresa(const Json& company);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_EMPRESA_H_
