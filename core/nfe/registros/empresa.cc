#include "core/nfe/registros/empresa.h"

#include <ostream>

#include "core/config/request_values.h"

namespace korvana::registros {

namespace {

std::optional<Segredo> segredo_se_definido(const Json& obj, const char* key) {
  if (auto texto = text_if_set(obj, key)) return Segredo(std::move(*texto));
  return std::nullopt;
}

}  // namespace

CompanyRecord ler_empresa(const Json& company) {
  CompanyRecord r;
  r.informada = company.is_object() && !company.empty();
  if (!r.informada) return r;
  r.cnpj = text_if_set(company, "cnpj");
  r.ie = text_if_set(company, "ie");
  r.uf = text_if_set(object_or_empty(company, "address"), "state");
  if (!r.uf) r.uf = text_if_set(company, "uf");
  r.nome = text_or(company, "name", "");
  r.cnpj_texto = text_or(company, "cnpj", "");
  Credenciais& c = r.credenciais;
  c.certificado_base64 = segredo_se_definido(company, "cert_base64");
  c.senha = segredo_se_definido(company, "senha");
  c.id_csc_producao = text_or(company, "idCscProducao", "");
  c.id_csc_homologacao = text_or(company, "idCscHomologacao", "");
  c.csc_producao = Segredo(text_or(company, "cscProducao", ""));
  c.csc_homologacao = Segredo(text_or(company, "cscHomologacao", ""));
  return r;
}

const std::string& Credenciais::revelar_certificado() const {
  static const std::string kVazio;
  return certificado_base64 ? certificado_base64->revelar() : kVazio;
}

const std::string& Credenciais::revelar_senha() const {
  static const std::string kVazio;
  return senha ? senha->revelar() : kVazio;
}

void PrintTo(const Credenciais&, std::ostream* os) { *os << "<credenciais>"; }

void PrintTo(const CompanyRecord& r, std::ostream* os) {
  *os << "CompanyRecord{" << r.nome << ", " << r.cnpj_texto << "}";
}

Json CompanyRecord::identificacao() const { return Json{{"name", nome}, {"cnpj", cnpj_texto}}; }

}  // namespace korvana::registros
