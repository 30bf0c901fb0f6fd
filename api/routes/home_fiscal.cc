/*
 * Turns the certificate board's state and the list of waiting contingency documents into template
 * values for the home page. Both sources answer in JSON, and the helpers here convert each field
 * to display text, with a word or a dash where a value is missing. One instant is taken at the
 * start and used for both, so days left and document ages agree. Warnings are set either to their
 * text or to false, which the template can test as a section.
 */
#include "api/routes/home_fiscal.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/nfe/service/contingencias_aguardando.h"
#include "core/store/outbox.h"
#include "core/nfe/service/validade_certificado.h"
#include "toolkit/data_hora.h"

namespace korvana::routes {
namespace {

using Dados = kainjow::mustache::data;

// Gives an empty string for null or another JSON type, where a direct get would throw.
std::string texto(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Punctuates a 14-character CNPJ, so "11111111000191" becomes "11.111.111/0001-91". Text of
// another length is returned as given.
std::string cnpj_formatado(const std::string& c) {
  if (c.size() != 14) return c;
  return c.substr(0, 2) + "." + c.substr(2, 3) + "." + c.substr(5, 3) + "/" + c.substr(8, 4) +
         "-" + c.substr(12, 2);
}

// "31/12/2026 10:05" (Brasília) from an instant in ISO form, or the text as given.
std::string data_hora_brasil(const std::string& iso) {
  std::optional<std::chrono::sys_seconds> t = nfe::LerIso(iso);
  // Second attempt for the UTC form with "Z": "2026-12-31T13:05:00Z" has 20 characters, and its
  // first 19 plus "+00:00" are parsed instead.
  if (!t && iso.size() == 20 && iso.back() == 'Z') t = nfe::LerIso(iso.substr(0, 19) + "+00:00");
  if (!t) return iso;
  try {
    nfe::DataHora d = nfe::EmFuso(*t);
    const std::string i = d.Iso();  // "2026-12-31T10:05:00-03:00"
    char buf[32];
    // Position 11 follows the date and the "T", so five characters from there are the hour and
    // minute, "10:05".
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %s", d.dia, d.mes, d.ano,
                  i.substr(11, 5).c_str());
    return buf;
  } catch (const std::exception&) {
    return iso;
  }
}

// Picks the unit by size: 0.5 gives "30 min", 30 gives "30.0 h" and 72 gives "3.0 dias". Exactly
// 48 already counts as days, and minutes are cut down, not rounded.
std::string texto_idade(double horas) {
  char buf[48];
  if (horas < 1) std::snprintf(buf, sizeof buf, "%d min", static_cast<int>(horas * 60));
  else if (horas < 48) std::snprintf(buf, sizeof buf, "%.1f h", horas);
  else std::snprintf(buf, sizeof buf, "%.1f dias", horas / 24);
  return buf;
}

}  // namespace

void set_fiscal_blocks(kainjow::mustache::data& page, const FiscalParts& fiscal) {
  const auto agora = std::chrono::system_clock::now();
  const Json empresas =
      fiscal.quadro_certificados().estado(agora, fiscal.certificate_warning_days());
  kainjow::mustache::list lista;
  bool algum_aviso = false;
  for (const Json& e : empresas) {
    Dados item;
    item.set("id", texto(e["companyId"]));
    item.set("nome", texto(e["name"]));
    item.set("cnpj", cnpj_formatado(texto(e["cnpj"])));
    item.set("situacao", texto(e["situation"]));
    item.set("valido_ate", e["validUntil"].is_string() ? data_hora_brasil(texto(e["validUntil"]))
                                                       : std::string("desconhecida"));
    item.set("dias", e["daysLeft"].is_number() ? std::to_string(e["daysLeft"].get<long long>())
                                               : std::string("—"));
    if (e["warning"].is_string()) {
      item.set("aviso", texto(e["warning"]));
      algum_aviso = true;
    } else {
      item.set("aviso", Dados(false));
    }
    lista.push_back(item);
  }
  page.set("empresas", lista);
  page.set("empresas_aviso", algum_aviso ? Dados(true) : Dados(false));

  const Json c = service::contingencias_aguardando(fiscal.outbox(), agora,
                                                   fiscal.contingency_warning_hours());
  kainjow::mustache::list docs;
  for (const Json& d : c["documents"]) {
    Dados item;
    item.set("chave", texto(d["accessKey"]));
    item.set("empresa", texto(d["companyId"]));
    // Model "55" is NF-e; whatever else arrives is shown as NFC-e.
    item.set("modelo", d["model"] == "55" ? "NF-e" : "NFC-e");
    item.set("desde", d["createdAt"].is_string() ? data_hora_brasil(texto(d["createdAt"]))
                                                 : std::string("desconhecido"));
    item.set("idade", d["ageHours"].is_number() ? texto_idade(d["ageHours"].get<double>())
                                                : std::string("desconhecida"));
    item.set("atrasado", d["late"].get<bool>() ? Dados(true) : Dados(false));
    docs.push_back(item);
  }
  page.set("contingencias", docs);
  page.set("contingencias_aviso", c["warning"].is_string() ? Dados(texto(c["warning"])) : Dados(false));
}

}  // namespace korvana::routes
