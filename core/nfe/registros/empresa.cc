/*
 * Turns the registry's JSON form of a company into a CompanyRecord. ler_empresa first checks for a
 * non-empty object, then reads the flat keys itself and hands address, fiscalDefaults and
 * developer to one reader each. The helper chosen for a field decides what a gap means:
 * text_if_set drops unset values, texto_enviado keeps whatever was sent, and text_or supplies a
 * fallback. The certificate and password are wrapped in Segredo as they are read and come out
 * through the revelar methods.
 */
#include "core/nfe/registros/empresa.h"

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "core/config/request_values.h"

namespace korvana::registros {

namespace {

std::optional<Segredo> segredo_se_definido(const Json& obj, const char* key) {
  if (auto texto = text_if_set(obj, key)) return Segredo(std::move(*texto));
  return std::nullopt;
}

// obj[key] as text, nothing only when the key is absent.
std::optional<std::string> texto_enviado(const Json& obj, const char* key) {
  if (!has_key(obj, key)) return std::nullopt;
  return as_text(get(obj, key));
}

// obj[key] as text, nothing when the key is absent or null.
std::optional<std::string> texto_dado(const Json& obj, const char* key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

// Each reader below is a table of (member, key) rows and one loop.
template <typename R, typename T>
using Campo = std::pair<T R::*, const char*>;

EnderecoEmpresa ler_endereco(const Json& address) {
  using E = EnderecoEmpresa;
  // The member pointer selects the field to fill, so another key is one more row. A street sent as
  // "" stays "" here.
  static const Campo<E, std::optional<std::string>> kEnviados[] = {
      {&E::cep, "zipcode"},  {&E::logradouro, "street"}, {&E::numero, "number"},
      {&E::bairro, "district"}, {&E::uf, "state"},       {&E::codigo_ibge, "ibgeCode"}};
  E e;
  for (const auto& [membro, key] : kEnviados) e.*membro = texto_enviado(address, key);
  // The city is kept out of the table because an empty one must become nullopt.
  e.municipio = text_if_set(address, "city");
  return e;
}

PadroesFiscais ler_padroes(const Json& defaults) {
  using P = PadroesFiscais;
  static const Campo<P, std::optional<std::string>> kCodigos[] = {
      {&P::csosn, "csosn"}, {&P::cst, "cst"}, {&P::cst_pis_cofins, "cst_pis_cofins"},
      {&P::cfop, "defaultCfop"}};
  P p;
  for (const auto& [membro, key] : kCodigos) p.*membro = text_if_set(defaults, key);
  return p;
}

ResponsavelTecnico ler_responsavel(const Json& developer) {
  using R = ResponsavelTecnico;
  static const Campo<R, std::string> kContato[] = {
      {&R::cnpj, "cnpj"}, {&R::contato, "contato"}, {&R::email, "email"}, {&R::fone, "fone"}};
  R r;
  for (const auto& [membro, key] : kContato) r.*membro = text_or(developer, key, "");
  r.id_csrt = text_if_set(developer, "idCsrt");
  r.csrt = segredo_se_definido(developer, "csrt");
  return r;
}

}  // namespace

CompanyRecord ler_empresa(const Json& company) {
  CompanyRecord r;
  r.informada = company.is_object() && !company.empty();
  // The record keeps its defaults, including crt_texto "1" and the Simples Nacional regime, so
  // check informada before relying on them.
  if (!r.informada) return r;
  const Json& address = object_or_empty(company, "address");
  r.cnpj = text_if_set(company, "cnpj");
  r.ie = text_if_set(company, "ie");
  r.uf = text_if_set(address, "state");
  // The fallback also applies to an empty state: address.state "" with uf "SP" gives "SP" here,
  // while endereco.uf keeps the "".
  if (!r.uf) r.uf = text_if_set(company, "uf");
  r.nome = text_or(company, "name", "");
  r.cnpj_texto = text_or(company, "cnpj", "");
  r.nome_dado = texto_dado(company, "name");
  r.nome_fantasia = text_or(company, "nome_fantasia", "");
  r.crt_texto = text_or(company, "crt", "1");
  // A missing crt gives "1" and so kSimplesNacional; a text such as "9" stays in crt_texto while
  // crt becomes nullopt.
  r.crt = ler_regime(r.crt_texto);
  r.endereco = ler_endereco(address);
  r.padroes_fiscais = ler_padroes(object_or_empty(company, "fiscalDefaults"));
  r.responsavel_tecnico = ler_responsavel(object_or_empty(company, "developer"));
  Credenciais& c = r.credenciais;
  c.certificado_base64 = segredo_se_definido(company, "cert_base64");
  c.senha = segredo_se_definido(company, "senha");
  c.id_csc_producao = text_or(company, "idCscProducao", "");
  c.id_csc_homologacao = text_or(company, "idCscHomologacao", "");
  c.csc_producao = Segredo(text_or(company, "cscProducao", ""));
  c.csc_homologacao = Segredo(text_or(company, "cscHomologacao", ""));
  return r;
}

// kVazio is static because the function returns a reference, which must outlive the call when no
// certificate is set. Otherwise the reference points into this object and lives no longer than it.
const std::string& Credenciais::revelar_certificado() const {
  static const std::string kVazio;
  return certificado_base64 ? certificado_base64->revelar() : kVazio;
}

const std::string& Credenciais::revelar_senha() const {
  static const std::string kVazio;
  return senha ? senha->revelar() : kVazio;
}

void PrintTo(const Credenciais&, std::ostream* os) { *os << "<credenciais>"; }

void PrintTo(const ResponsavelTecnico& r, std::ostream* os) {
  *os << "ResponsavelTecnico{" << r.cnpj << "}";
}

void PrintTo(const CompanyRecord& r, std::ostream* os) {
  *os << "CompanyRecord{" << r.nome << ", " << r.cnpj_texto << "}";
}

// Copies field by field, so credentials cannot slip into the reduced record; a field added to
// CompanyRecord stays out unless copied here.
CompanyRecord CompanyRecord::identificacao() const {
  CompanyRecord r;
  r.informada = informada;
  r.nome = nome;
  r.cnpj_texto = cnpj_texto;
  return r;
}

}  // namespace korvana::registros
