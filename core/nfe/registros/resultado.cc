/*
 * Turns a FiscalResult into JSON and back, and builds ready-made refusals. The forma field steers
 * both directions: para_json picks the keys to write from it, and ler_resultado works it out again
 * from the keys it finds, since the form itself is not stored. Both go through the same status
 * table, so a status text written by one is recognised by the other.
 */
#include "core/nfe/registros/resultado.h"

#include <utility>

#include "core/config/request_values.h"

namespace korvana::registros {
namespace {

constexpr std::pair<Situacao, std::string_view> kSituacoes[] = {
    {Situacao::kAutorizado, "authorized"},
    {Situacao::kRejeitado, "rejected"},
    {Situacao::kContingencia, "contingency"},
    {Situacao::kErro, "error"}};

// Keeps the key present with a null value when there is no text; texto_lido turns that null back
// into nullopt.
Json texto_ou_nulo(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json sefaz_json(const StatusSefaz& s) {
  Json j = Json::object();
  j["cStat"] = s.cstat;
  j["message"] = texto_ou_nulo(s.mensagem);
  return j;
}

std::optional<std::string> texto_lido(const Json& obj, const char* key) {
  const Json& v = get(obj, key);
  if (v.is_null()) return std::nullopt;
  return as_text(v);
}

}  // namespace

std::string_view texto(Situacao s) {
  for (const auto& [membro, valor] : kSituacoes)
    if (membro == s) return valor;
  // Reached only by a value missing from kSituacoes.
  return "error";
}

FiscalResult recusa(std::string mensagem) {
  FiscalResult r;
  r.forma = FiscalResult::Forma::kRecusa;
  r.situacao = Situacao::kErro;
  r.mensagem = std::move(mensagem);
  return r;
}

// Fills sefaz as if a reply had come; enviado_sefaz is what tells the two apart.
FiscalResult recusa_local(FiscalResult::Forma forma, std::string mensagem) {
  FiscalResult r;
  r.forma = forma;
  r.situacao = Situacao::kRejeitado;
  r.protocolo = "";
  r.sefaz = {225, std::move(mensagem)};
  r.enviado_sefaz = false;
  return r;
}

Json para_json(const FiscalResult& r) {
  using Forma = FiscalResult::Forma;
  Json j = Json::object();
  j["status"] = texto(r.situacao);
  // The two short forms return here; kEmissao and kEnvio go on to the shared keys below.
  // Assignment order is the documented key order.
  switch (r.forma) {
    case Forma::kRecusa:
      j["message"] = r.mensagem;
      return j;
    case Forma::kFalhaSefaz:
      j["sefaz"] = sefaz_json(r.sefaz);
      return j;
    case Forma::kEmissao:
      j["accessKey"] = r.chave_acesso;
      break;
    case Forma::kEnvio:
      break;
  }
  j["protocol"] = texto_ou_nulo(r.protocolo);
  j["xmlBase64"] = r.xml_base64;
  if (r.forma == Forma::kEmissao) {
    // An emission without totals still gets an empty object, which ler_resultado reads back as no
    // totals.
    Json totais = Json::object();
    if (r.totais) {
      totais["totalProducts"] = r.totais->total_produtos;
      totais["totalDocument"] = r.totais->total_documento;
    }
    j["totals"] = std::move(totais);
  }
  j["sefaz"] = sefaz_json(r.sefaz);
  if (!r.enviado_sefaz) j["sentToSefaz"] = false;
  if (r.outra_chave) j["otherAccessKey"] = *r.outra_chave;
  if (r.outro_protocolo) j["otherProtocol"] = *r.outro_protocolo;
  if (r.motivo_contingencia) j["contingencyReason"] = *r.motivo_contingencia;
  if (r.forma == Forma::kEmissao) j["warnings"] = r.avisos;
  return j;
}

FiscalResult ler_resultado(const Json& j) {
  using Forma = FiscalResult::Forma;
  FiscalResult r;
  const std::string status = text_or(j, "status", "");
  // An unknown status matches no entry and leaves the default, kErro.
  for (const auto& [membro, valor] : kSituacoes)
    if (valor == status) r.situacao = membro;
  const Json& sefaz = get(j, "sefaz");
  // A cStat that yields no integer becomes 0.
  r.sefaz.cstat = static_cast<int>(int_value(get(sefaz, "cStat")).value_or(0));
  r.sefaz.mensagem = texto_lido(sefaz, "message");
  // The order of these tests matters: an emission also has protocol and sefaz, so testing sefaz
  // first would read it as kFalhaSefaz.
  if (has_key(j, "accessKey")) {
    r.forma = Forma::kEmissao;
  } else if (has_key(j, "protocol")) {
    r.forma = Forma::kEnvio;
  } else if (has_key(j, "sefaz")) {
    r.forma = Forma::kFalhaSefaz;
  } else {
    r.forma = Forma::kRecusa;
    r.mensagem = text_or(j, "message", "");
    return r;
  }
  r.chave_acesso = text_or(j, "accessKey", "");
  r.protocolo = texto_lido(j, "protocol");
  r.xml_base64 = text_or(j, "xmlBase64", "");
  const Json& totais = get(j, "totals");
  if (totais.is_object() && totais.contains("totalProducts")) {
    r.totais = TotaisDocumento{get(totais, "totalProducts").get<double>(),
                               get(totais, "totalDocument").get<double>()};
  }
  if (has_key(j, "contingencyReason")) r.motivo_contingencia = text_or(j, "contingencyReason", "");
  // Only an explicit boolean false clears the flag, because para_json omits the key when it is
  // true.
  r.enviado_sefaz = !(get(j, "sentToSefaz").is_boolean() && !get(j, "sentToSefaz").get<bool>());
  r.outra_chave = texto_lido(j, "otherAccessKey");
  r.outro_protocolo = texto_lido(j, "otherProtocol");
  const Json& avisos = get(j, "warnings");
  if (avisos.is_array()) {
    for (const Json& a : avisos) {
      // Entries that are not strings are skipped.
      if (a.is_string()) r.avisos.push_back(a.get<std::string>());
    }
  }
  return r;
}

}  // namespace korvana::registros
