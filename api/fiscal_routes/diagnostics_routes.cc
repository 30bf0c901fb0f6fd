// "POST /diagnostico": the diagnostics archive (diagnostics.h).
#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "api/fiscal_routes/diagnostics.h"
#include "api/fiscal_routes/fiscal_routes.h"
#include "core/store/pending_store.h"
#include "core/activity/activity_log.h"
#include "core/config/config.h"
#include "core/config/request_values.h"
#include "core/config/station_config.h"
#include "core/diagnostics/secret_scrubber.h"
#include "core/diagnostics/zip_writer.h"
#include "core/nfe/registros/empresa.h"
#include "core/store/outbox.h"
#include "core/security/agent_version.h"
#include "port/clock.h"
#include "port/env.h"

namespace korvana::fiscal_routes {

namespace {

// The station settings whose values are carried; any other key is named only.
const char* const kSettings[] = {"printer_name", "sefaz_outage_memory",
                                 "sefaz_probe_interval_seconds"};

// The file names here repeat those passed to add() in build_diagnostics_archive, so a file added
// or renamed there must be changed here too. The limits of 200 and 2.000 are only text: nothing in
// this code enforces them.
const char kLeiaMe[] =
    "Diagnóstico do agente Korvana desta estação.\n"
    "\n"
    "agente.json        versão do agente, sistema operacional, diretórios, hora\n"
    "configuracao.json  configurações da estação e empresas registradas (dados públicos)\n"
    "status.json        serviços da SEFAZ usados desde o início do agente\n"
    "atividade.json     últimas operações fiscais (até 200)\n"
    "contagens.json     resultados pendentes e documentos na fila de envio\n"
    "log.txt            últimos registros do log (até 2.000)\n"
    "\n"
    "Nunca contém certificados, senhas, CSC, CSRT, chaves privadas nem o segredo da\n"
    "página inicial: valores assim que apareçam em um texto são trocados por [removido].\n";

// The result must fit in 40 bytes with its terminator, as strftime leaves the buffer's contents
// unspecified when it does not. The longer format in use gives 20 characters.
std::string iso(const std::tm& tm, const char* format) {
  char buf[40];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// One line of a small text file (/etc/os-release, /proc/...), "" when absent.
std::string read_small(const std::string& path, const std::string& key = "") {
  std::string text;
  // A file over 64 KiB counts as absent, so a large file never ends up in the archive's JSON.
  if (!Env::Default()->ReadFile(path, &text).ok() || text.size() > 64 * 1024) return "";
  // Without a key the whole text is the value, less its trailing line ends.
  if (key.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends with the text; `at` then passes the size and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // The key must start the line and be followed by "=", so NAME does not match a PRETTY_NAME
    // line. For PRETTY_NAME="Linux 1" the result is Linux 1, without the quotes.
    if (line.rfind(key + "=", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      // The size check keeps a value that is a single quote character from being taken for a
      // quoted pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return value;
    }
    at = end + 1;
  }
  return "";
}

// Both times must come from the same instant, since generatedAt and localTime are read as one
// moment in two zones. Where the two Linux files do not exist, osRelease and kernel are empty
// texts.
Json Agente(const std::tm& local, const std::tm& utc) {
  Json j = Json::object();
  j["agentVersion"] = security::read_agent_version(config::executable_dir());
  j["system"] = config::SISTEMA();
  j["osRelease"] = read_small("/etc/os-release", "PRETTY_NAME");
  j["kernel"] = read_small("/proc/sys/kernel/osrelease");
  // With an error code, current_path returns an empty path instead of throwing, so a deleted
  // working directory does not cost the whole archive.
  std::error_code ec;
  j["workingDirectory"] = std::filesystem::current_path(ec).string();
  j["resourceDirectory"] = config::resource_dir().string();
  j["generatedAt"] = iso(utc, "%Y-%m-%dT%H:%M:%SZ");
  j["localTime"] = iso(local, "%Y-%m-%d %H:%M:%S");
  return j;
}

// Settings and companies, field by allowed field.
Json Configuracao(const FiscalParts& fiscal, const store::CompanyRegistry& registry) {
  Json out = Json::object();
  Json settings = Json::object();
  try {
    // A failed read is caught below and becomes the "error" member, so the companies and the
    // archive's other files are still written.
    const Json cfg = config::read_station_config(fiscal.env(), fiscal.settings_path());
    Json others = Json::array();
    for (auto it = cfg.begin(); it != cfg.end(); ++it) {
      bool known = false;
      for (const char* k : kSettings) known = known || it.key() == k;
      if (known) {
        settings[it.key()] = it.value();
      } else {
        // Only the key's name goes in: its value could be anything, a secret included. A new
        // setting stays here until it is added to kSettings.
        others.push_back(it.key());
      }
    }
    settings["otherKeys"] = others;
  } catch (const std::exception& e) {
    settings["error"] = e.what();
  }
  out["stationSettings"] = settings;

  Json companies = Json::array();
  for (const auto& [id, record] : registry.all()) {
    const registros::CompanyRecord& r = *record;
    const registros::Credenciais& credenciais = r.credenciais;
    // Turns a secret into a word about its presence, so that no secret value is put into the JSON.
    const auto presenca = [](bool presente) { return presente ? "presente" : "ausente"; };
    Json c = Json::object();
    c["companyId"] = id;
    c["cnpj"] = r.cnpj_texto;
    c["name"] = r.nome;
    c["tradeName"] = r.nome_fantasia;
    c["ie"] = r.ie.value_or("");
    c["crt"] = r.crt_texto;
    c["state"] = r.endereco.uf.value_or("");
    c["city"] = r.endereco.municipio.value_or("");
    // The certificate, its password and the CSRT are optionals and are tested with has_value().
    // The CSC tokens are plain members, so for them an empty value means absent.
    c["certificate"] = presenca(credenciais.certificado_base64.has_value());
    c["certificatePassword"] = presenca(credenciais.senha.has_value());
    // The id of a CSC token is carried as it is; only the token itself is reduced to present or
    // absent.
    c["idCscHomologacao"] = credenciais.id_csc_homologacao;
    c["cscHomologacao"] = presenca(!credenciais.csc_homologacao.revelar().empty());
    c["idCscProducao"] = credenciais.id_csc_producao;
    c["cscProducao"] = presenca(!credenciais.csc_producao.revelar().empty());
    c["developerCnpj"] = r.responsavel_tecnico.cnpj;
    c["csrt"] = presenca(r.responsavel_tecnico.csrt.has_value());
    companies.push_back(c);
  }
  out["companies"] = companies;
  return out;
}

Json Contagens(FiscalParts& fiscal) {
  Json j = Json::object();
  // When the store cannot count, the number is null and the reason stands beside it, so a failure
  // is not mistaken for an empty store.
  if (StatusOr<size_t> waiting = fiscal.pending_store().count(); waiting.ok()) {
    j["pendingResults"] = *waiting;
  } else {
    j["pendingResults"] = nullptr;
    j["pendingError"] = waiting.status().message();
  }
  std::vector<std::string> names;
  int emissoes = 0, contingencias = 0;
  const std::string dir = fiscal.outbox().dir();
  // An outbox directory that does not exist or cannot be listed leaves both counts at 0.
  if (fiscal.env()->FileExists(dir) && fiscal.env()->GetChildren(dir, &names).ok()) {
    for (const std::string& n : names) {
      // The size test comes first because size() - 5 would wrap around for a shorter name. For
      // "emissao-1.json", 14 characters long, the comparison starts at 9 and finds ".json". Files
      // with another ending are not counted.
      const bool json = n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0;
      if (json && n.rfind("emissao-", 0) == 0) ++emissoes;
      if (json && n.rfind("contingencia-", 0) == 0) ++contingencias;
    }
  }
  j["outboxEmissions"] = emissoes;
  j["outboxContingencyDocuments"] = contingencias;
  return j;
}

std::string Log() {
  std::string text;
  for (const std::string& line : config::recent_log_lines()) text += line + "\n";
  return text;
}

}  // namespace

// The order matters: the scrubber must know the secrets before the first file is added, because
// each text is scrubbed once, on its way into the archive.
std::string build_diagnostics_archive(FiscalParts& fiscal, const std::string& page_token) {
  const store::CompanyRegistry& registry = fiscal.companies_memory_store();
  diagnostics::SecretScrubber scrubber;
  scrubber.add(page_token);
  for (const auto& [id, record] : registry.all()) {
    const registros::Credenciais& c = record->credenciais;
    // The two CSC tokens are revealed one by one from their Segredo members, while the certificate
    // and the password have their own revealing methods.
    for (const registros::Segredo* segredo : {&c.csc_homologacao, &c.csc_producao})
      scrubber.add(segredo->revelar());
    scrubber.add(c.revelar_certificado());
    scrubber.add(c.revelar_senha());
    // The CSRT is optional and must be tested before it is dereferenced.
    if (record->responsavel_tecnico.csrt) scrubber.add(record->responsavel_tecnico.csrt->revelar());
  }

  // The clock is read once, so the times in agente.json and the one given to the ZIP writer agree.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = port::LocalTime(now), utc = port::UtcTime(now);
  Json atividade = Json::array();
  for (const auto& e : fiscal.activity_log().entries()) atividade.push_back(activity::to_json(e));

  diagnostics::ZipWriter zip(local);
  // The one way into the archive. A new file must be added through this lambda, as a direct
  // zip.add() would skip the scrubbing and the common folder.
  auto add = [&](const std::string& name, const std::string& text) {
    zip.add("korvana-diagnostico/" + name, scrubber.scrub(text));
  };
  add("LEIA-ME.txt", kLeiaMe);
  add("agente.json", Agente(local, utc).dump(2));
  add("configuracao.json", Configuracao(fiscal, registry).dump(2));
  add("status.json", status_answer(fiscal).dump(2));
  add("atividade.json", atividade.dump(2));
  add("contagens.json", Contagens(fiscal).dump(2));
  add("log.txt", Log());
  return zip.finish();
}

// The route keeps `fiscal` by reference, so it must outlive the app's handlers. The page token is
// taken once, at registration, so the app must already have its final token by then.
void register_diagnostics_routes(http::App& app, FiscalParts& fiscal) {
  app.station_route("POST", kDiagnosticsPath,
                   [&fiscal, token = app.page_token()](const http::Request&) {
    http::Response answer;
    answer.content_type = "application/zip";
    answer.body = build_diagnostics_archive(fiscal, token);
    // Logs only the archive's size, never its contents. The line is written after the archive is
    // built, so it can first appear in the log.txt of a later download.
    spdlog::info("Diagnóstico baixado na página inicial ({} bytes)", answer.body.size());
    return answer;
  });
}

}  // namespace korvana::fiscal_routes
