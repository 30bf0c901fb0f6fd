/*
 * Builds what a fiscal operation reports, either as a FiscalResult record or as JSON with matching
 * content, and writes console and failure lines. The record builders take their texts by value and
 * move them on, so a large XML is not copied again inside. The shipment record is made from the
 * emission one and then adjusted. No state is kept between calls.
 */
#include "core/nfe/service/resultado_fiscal.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace korvana::service {
namespace {

// Because std::exception is polymorphic, typeid gives the thrown object's own type, not the base.
// When demangling fails the raw name is used, and freeing the null pointer is then harmless.
std::string nome_tipo(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* nome = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string r = (status == 0 && nome) ? nome : mangled;
  std::free(nome);
  return r;
}

}  // namespace

registros::FiscalResult registro_emissao(registros::Situacao situacao, std::string chave,
                                         std::string protocolo, std::string xml_base64,
                                         std::optional<registros::TotaisDocumento> totais,
                                         registros::StatusSefaz sefaz) {
  registros::FiscalResult r;
  r.forma = registros::FiscalResult::Forma::kEmissao;
  r.situacao = situacao;
  r.chave_acesso = std::move(chave);
  r.protocolo = std::move(protocolo);
  r.xml_base64 = std::move(xml_base64);
  r.totais = totais;
  r.sefaz = std::move(sefaz);
  return r;
}

registros::FiscalResult registro_envio(registros::Situacao situacao,
                                       std::optional<std::string> protocolo,
                                       std::string xml_base64, registros::StatusSefaz sefaz) {
  registros::FiscalResult r =
      registro_emissao(situacao, "", "", std::move(xml_base64), std::nullopt, std::move(sefaz));
  // The emission builder set its own form and an empty protocol. Both are overwritten here, so an
  // absent protocol stays nullopt instead of becoming an empty text.
  r.forma = registros::FiscalResult::Forma::kEnvio;
  r.protocolo = std::move(protocolo);  // a transmission's or event's protocol may be absent
  return r;
}

std::optional<registros::TotaisDocumento> totais_de(const Json& totais) {
  // The presence of totalProducts decides whether there are totals at all. With it, a missing
  // totalDocument counts as 0.0.
  if (!totais.is_object() || !totais.contains("totalProducts")) return std::nullopt;
  return registros::TotaisDocumento{totais.value("totalProducts", 0.0),
                                    totais.value("totalDocument", 0.0)};
}

Json resultado_emissao(const char* status, const std::string& chave, const std::string& protocolo,
                       const std::string& xml_base64, Json totais, Json sefaz) {
  Json r = Json::object();
  r["status"] = status;
  r["accessKey"] = chave;
  r["protocol"] = protocolo;
  r["xmlBase64"] = xml_base64;
  r["totals"] = std::move(totais);
  r["sefaz"] = std::move(sefaz);
  r["warnings"] = Json::array();
  return r;
}

Json resultado_envio(const char* status, Json protocolo, const std::string& xml_base64,
                     Json sefaz) {
  Json r = Json::object();
  r["status"] = status;
  r["protocol"] = std::move(protocolo);
  r["xmlBase64"] = xml_base64;
  r["sefaz"] = std::move(sefaz);
  return r;
}

Json sefaz_status(int cstat, Json message) {
  Json s = Json::object();
  s["cStat"] = cstat;
  s["message"] = std::move(message);
  return s;
}

int codigo_status(const std::optional<std::string>& cstat) {
  if (!cstat || cstat->empty()) return 0;
  const std::string& s = *cstat;
  // Nine digits at most keep std::stoi within a 32-bit int: 999999999 fits, while a ten-digit code
  // could overflow. A sign or a blank is refused too, so "100" gives 100 but " 100" throws.
  if (s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) {
    throw std::runtime_error("Código de status da SEFAZ inválido: '" + s + "'");
  }
  return std::stoi(s);
}

Json texto_ou_nulo(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string rotulo_modelo(const std::string& modelo) { return modelo == "55" ? "nfe" : "nfce"; }

void escrever_console(const std::string& linha) {
  std::string s = linha + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void escrever_falha(const char* operacao, const std::exception& e) {
  std::string s = std::string("Traceback (falha em ") + operacao + "):\n";
  s += "  " + nome_tipo(e) + ": " + e.what() + "\n";
  try {
    // Does nothing when there is no nested cause. Only one level is reported, and a cause that is
    // not a std::exception is dropped so that the failure itself still gets written.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    s += "  causado por " + nome_tipo(inner) + ": " + inner.what() + "\n";
  } catch (...) {
  }
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvana::service
