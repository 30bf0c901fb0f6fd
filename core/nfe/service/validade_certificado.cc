/*
 * Turns a certificate's validity dates and CNPJ into refusals, warnings and a status table. The
 * free functions that judge validity take the current instant from the caller, while
 * QuadroCertificados holds the shared state: registrar stores an entry per company and estado
 * later judges it against the instant given, so a situation changes with time without a new
 * registration. The tray notices keep their own memory under a second mutex, apart from the table.
 */
#include "core/nfe/service/validade_certificado.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/config/request_values.h"
#include "core/nfe/service/clientes_sefaz.h"
#include "port/clock.h"
#include "toolkit/data_hora.h"

namespace korvana::service {
namespace {

constexpr auto kIntervaloAvisos = std::chrono::hours(24);

// The CNPJ as written: letters and digits only, capitals.
std::string so_cnpj(const std::string& texto) {
  std::string out;
  for (char c : texto) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'A' && c <= 'Z') out += c;
    else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ABCDEFGH000191 becomes AB.CDE.FGH/0001-91. Text without exactly 14 letters and digits comes back
// as it was, so a message can still show it.
std::string cnpj_formatado(const std::string& texto) {
  const std::string c = so_cnpj(texto);
  if (c.size() != 14) return texto;
  return c.substr(0, 2) + "." + c.substr(2, 3) + "." + c.substr(5, 3) + "/" + c.substr(8, 4) +
         "-" + c.substr(12, 2);
}



}  // namespace

ValidadeCertificado validade_do_certificado(const std::string& cert_der,
                                            const std::string& senha) {
  const nfe::Pkcs12& p = assinador(cert_der, senha)->certificado();
  return ValidadeCertificado{p.CnpjDoTitular(), p.ValidoDesde(), p.ValidoAte()};
}

std::string nome_da_empresa(const registros::CompanyRecord& company) {
  const std::string& nome = company.nome;
  const std::string& cnpj = company.cnpj_texto;
  std::string s = nome.empty() ? std::string("sem nome") : nome;
  if (!cnpj.empty()) s += " (CNPJ " + cnpj_formatado(cnpj) + ")";
  return s;
}

std::string data_brasil(Instante t) {
  const auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
  char buf[16];
  try {
    nfe::DataHora d = nfe::EmFuso(std::chrono::sys_seconds(s.time_since_epoch()));
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.dia, d.mes, d.ano);
  } catch (const std::exception&) {
    // Fallback when the time zone conversion throws: the UTC date, which late in the evening in
    // Brasília is already the next day.
    const std::tm tm = port::UtcTime(std::chrono::system_clock::to_time_t(t));
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
  }
  return buf;
}

long long dias_restantes(const ValidadeCertificado& v, Instante agora) {
  const double segundos = std::chrono::duration<double>(v.fim - agora).count();
  // 36 hours left is 1.5, so 2 days; one hour left is still 1. Twelve hours past the end gives 0,
  // as -0.5 rounds up to 0, and negative numbers start a full day after the end.
  return static_cast<long long>(std::ceil(segundos / 86400.0));
}

std::optional<std::string> certificado_fora_da_validade(const registros::CompanyRecord& company,
                                                        const ValidadeCertificado& v,
                                                        Instante agora) {
  const std::string fim =
      ": nada foi assinado nem enviado à SEFAZ e nenhum documento em contingência foi emitido. "
      "Envie um certificado A1 válido em POST /api/fiscal/init.";
  // The end instant itself counts as expired and the start instant as valid. aviso_validade and
  // estado use the same bounds, and the three must stay in step so that the warning agrees with
  // the refusal.
  if (agora >= v.fim)
    return "O certificado digital da empresa " + nome_da_empresa(company) + " venceu em " +
           data_brasil(v.fim) + fim;
  if (agora < v.inicio)
    return "O certificado digital da empresa " + nome_da_empresa(company) +
           " ainda não é válido: vale a partir de " + data_brasil(v.inicio) + fim;
  return std::nullopt;
}

std::optional<std::string> cnpj_divergente(const std::string& company_id,
                                           const registros::CompanyRecord& company,
                                           const ValidadeCertificado& v) {
  const std::string da_empresa = so_cnpj(company.cnpj_texto);
  if (v.cnpj.size() != 14 || da_empresa.size() != 14) return std::nullopt;
  // Only the 8-character root is compared, so a head office's certificate serves its branches:
  // numbers starting ABCDEFGH0001 and ABCDEFGH0002 match.
  if (v.cnpj.compare(0, 8, da_empresa, 0, 8) == 0) return std::nullopt;
  return "O certificado digital da empresa " + company_id + " (" + nome_da_empresa(company) +
         ") é do CNPJ " + cnpj_formatado(v.cnpj) + ", de outra empresa: a raiz " +
         v.cnpj.substr(0, 8) + " não é a " + da_empresa.substr(0, 8) +
         " da empresa. Nenhuma empresa desta inicialização foi registrada; envie o certificado A1 "
         "da própria empresa (matriz ou filial).";
}

std::optional<std::string> aviso_validade(const registros::CompanyRecord& company,
                                          const ValidadeCertificado& v, Instante agora,
                                          double dias_aviso) {
  if (agora >= v.fim)
    return "O certificado digital da empresa " + nome_da_empresa(company) + " venceu em " +
           data_brasil(v.fim) +
           ": emissões e eventos desta empresa são recusados até que um certificado válido seja "
           "enviado.";
  if (agora < v.inicio)
    return "O certificado digital da empresa " + nome_da_empresa(company) +
           " ainda não é válido (vale a partir de " + data_brasil(v.inicio) +
           "): emissões e eventos desta empresa são recusados até lá.";
  const long long dias = dias_restantes(v, agora);
  // The limit is inclusive and compares rounded-up days: with dias_aviso 30, exactly 30 days left
  // warns, while 30 days and one hour counts as 31 and does not.
  if (static_cast<double>(dias) > dias_aviso) return std::nullopt;
  return "O certificado digital da empresa " + nome_da_empresa(company) + " vence em " +
         data_brasil(v.fim) + " (" + (dias == 1 ? std::string("falta 1 dia") :
                                      "faltam " + std::to_string(dias) + " dias") +
         "): renove-o antes disso, ou as vendas param.";
}

void QuadroCertificados::definir_ouvinte_bandeja(
    std::function<void(const std::string&)> ouvinte) {
  std::lock_guard<std::mutex> lock(avisos_mu_);
  ouvinte_bandeja_ = std::move(ouvinte);
}

void QuadroCertificados::avisar_bandeja(const std::string& chave, const std::string& texto) {
  std::function<void(const std::string&)> ouvinte;
  {
    std::lock_guard<std::mutex> lock(avisos_mu_);
    // Steady clock, so that changing the system time neither repeats a notice nor holds one back.
    const auto agora = std::chrono::steady_clock::now();
    auto it = ultimos_avisos_.find(chave);
    if (it != ultimos_avisos_.end() && agora - it->second < kIntervaloAvisos) return;
    // Recorded under the same lock as the test above, so of two threads with the same chave just
    // one goes on. It is recorded even with no listener set, and the text is then only logged.
    ultimos_avisos_[chave] = agora;
    ouvinte = ouvinte_bandeja_;
  }
  spdlog::warn("{}", texto);
  // Called through the copy with the mutex released, so a slow listener blocks no other notice and
  // one that calls back into this object does not deadlock.
  if (ouvinte) ouvinte(texto);
}

void QuadroCertificados::esquecer_avisos_bandeja() {
  std::lock_guard<std::mutex> lock(avisos_mu_);
  ultimos_avisos_.clear();
}

void QuadroCertificados::registrar(const std::string& company_id,
                                   const registros::CompanyRecord& company,
                                   std::optional<ValidadeCertificado> validade,
                                   const std::string& erro) {
  // Built before the lock is taken, which then covers just the move into the map. The assignment
  // replaces the company's former entry whole, so a good reading clears an earlier error.
  Entrada e;
  e.company = company.identificacao();
  e.validade = std::move(validade);
  e.erro = erro;
  std::lock_guard<std::mutex> lock(mu_);
  entradas_[company_id] = std::move(e);
}

Json QuadroCertificados::estado(Instante agora, double dias_aviso) const {
  std::map<std::string, Entrada> copia;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One copy taken under the lock gives a consistent snapshot, and the dates and messages are
    // then worked out without holding up registrar.
    copia = entradas_;
  }
  Json lista = Json::array();
  for (const auto& [id, e] : copia) {
    Json item = Json::object();
    item["companyId"] = id;
    item["name"] = e.company.nome;
    item["cnpj"] = e.company.cnpj_texto;
    if (!e.validade) {
      item["certificateCnpj"] = nullptr;
      item["validFrom"] = nullptr;
      item["validUntil"] = nullptr;
      item["daysLeft"] = nullptr;
      item["situation"] = "unreadable";
      item["warning"] = "O certificado digital da empresa " + nome_da_empresa(e.company) +
                        " não pôde ser lido: " + e.erro;
    } else {
      const ValidadeCertificado& v = *e.validade;
      item["certificateCnpj"] = v.cnpj.empty() ? Json(nullptr) : Json(v.cnpj);
      item["validFrom"] = port::UtcIso8601(v.inicio);
      item["validUntil"] = port::UtcIso8601(v.fim);
      item["daysLeft"] = dias_restantes(v, agora);
      std::optional<std::string> aviso = aviso_validade(e.company, v, agora, dias_aviso);
      // The order matters: aviso is also set for expired and not yet valid certificates, so
      // testing it first would report both as expiring.
      item["situation"] = agora >= v.fim    ? "expired"
                          : agora < v.inicio ? "notYetValid"
                          : aviso            ? "expiring"
                                             : "valid";
      item["warning"] = aviso ? Json(*aviso) : Json(nullptr);
    }
    lista.push_back(std::move(item));
  }
  return lista;
}

}  // namespace korvana::service
