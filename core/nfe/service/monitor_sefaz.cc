/*
 * Remembers which SEFAZ services are down, so that emissions can skip the wait until a status
 * probe finds the service up again. A reported failure opens an outage with its own probe and, the
 * first time, starts one background thread, which runs whichever probe is due soonest. The
 * emission side and the status report read the same map of services. The mutex guards that map and
 * the stop flag; the configuration callback, the probes and the destruction of probes run outside
 * it, so a slow client does not block emissions.
 */
#include "core/nfe/service/monitor_sefaz.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "core/config/station_config.h"
#include "core/nfe/service/resposta_sefaz.h"
#include "port/clock.h"

namespace korvana::service {

namespace {

// Limit on the wait given to one probe, which is also held to the interval: 60 s gives a wait of
// 10 s, 5 s gives 5 s. Probes share one thread, so a long wait delays the others.
constexpr std::chrono::milliseconds kEsperaMaximaSonda{10000};
// In seconds. The lower limit keeps a zero or negative setting from making the thread probe
// without pause.
constexpr double kIntervaloMinimo = 0.1, kIntervaloMaximo = 3600;


std::string nome(const ServicoSefaz& s) {
  return "SEFAZ " + s.uf + " (" + (s.modelo == "55" ? "NF-e" : "NFC-e") + ", " +
         (s.ambiente == 1 ? "produção" : "homologação") + ")";
}

double segundos(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

// The probe holds the client by shared_ptr, so the client lives as long as the probe does. Only
// status 107 counts as in operation; an exception becomes an offline result with its text as the
// detail.
Sonda sonda_de_status(std::shared_ptr<nfe::ComunicacaoSefaz> cliente, std::string rotulo) {
  return [cliente = std::move(cliente), rotulo = std::move(rotulo)](std::chrono::milliseconds t) {
    try {
      SefazReply r = parse_sefaz_response(cliente->ConsultarStatusServico(rotulo, t));
      const std::string cstat = r.cStat.value_or("");
      return ResultadoSonda{cstat == "107", cstat + " " + r.xMotivo.value_or("")};
    } catch (const std::exception& e) {
      return ResultadoSonda{false, e.what()};
    }
  };
}

// Each setting falls back on its own: an absent value or one of the wrong type keeps its default,
// and an unreadable file keeps them all.
ConfiguracaoMonitor configuracao_da_estacao(Env* env, const std::string& path) {
  ConfiguracaoMonitor c;
  Json cfg;
  try {
    cfg = config::read_station_config(env, path);
  } catch (const std::exception& e) {
    spdlog::warn("Configuração da estação ilegível, memória de indisponibilidade da SEFAZ com os "
                 "valores padrão: {}",
                 e.what());
    return c;
  }
  auto ativo = cfg.find("sefaz_outage_memory");
  if (ativo != cfg.end() && ativo->is_boolean()) c.ativo = ativo->get<bool>();
  auto intervalo = cfg.find("sefaz_probe_interval_seconds");
  if (intervalo != cfg.end() && intervalo->is_number()) {
    double s = intervalo->get<double>();
    // std::clamp does not remove a NaN, so it is ruled out first. Then 2.5 becomes 2500 ms, 0
    // becomes 100 ms and 7200 becomes 3600000 ms.
    if (std::isfinite(s)) {
      s = std::clamp(s, kIntervaloMinimo, kIntervaloMaximo);
      c.intervalo = std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
    }
  }
  return c;
}

MonitorSefaz::MonitorSefaz(std::function<ConfiguracaoMonitor()> configuracao)
    : configuracao_(std::move(configuracao)) {}

// The thread is joined first, so no probe is running when the entries are dropped.
MonitorSefaz::~MonitorSefaz() {
  encerrar();
  esquecer();
}

void MonitorSefaz::encerrar() {
  {
    // The flag changes under the lock so that the thread cannot test it, miss the notification and
    // then sleep on. The join below waits for a probe already running to finish.
    std::lock_guard<std::mutex> lock(mu_);
    parar_ = true;  // no thread starts after this
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> MonitorSefaz::motivo_queda(const ServicoSefaz& servico) const {
  std::string motivo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = servicos_.find(servico);
    if (it == servicos_.end() || it->second.online) return std::nullopt;
    motivo = nome(servico) + " indisponível desde " + port::UtcIso8601(it->second.desde) + " (" +
             it->second.erro + ")";
  }
  // The callback is called only after the lock is released. With the memory disabled, a recorded
  // outage is not reported even while its entry still exists.
  const ConfiguracaoMonitor cfg = configuracao_();
  if (!cfg.ativo) return std::nullopt;
  char intervalo[32];
  std::snprintf(intervalo, sizeof intervalo, "%g", segundos(cfg.intervalo));
  return motivo + "; sem nova tentativa até a consulta de status, feita a cada " + intervalo +
         " s, encontrar o serviço em operação";
}

void MonitorSefaz::registrar_falha(const ServicoSefaz& servico, const std::string& erro,
                                   Sonda sonda) {
  const ConfiguracaoMonitor cfg = configuracao_();
  if (!cfg.ativo) return;
  auto nova = std::make_shared<Sonda>(std::move(sonda));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Creates the entry on a first failure; the test below relies on a new entry starting online.
    Entrada& e = servicos_[servico];
    if (!e.online) return;  // known already: `nova` is dropped below, outside the lock
    e.online = false;
    e.desde = std::chrono::system_clock::now();
    e.erro = erro;
    e.proxima = std::chrono::steady_clock::now() + cfg.intervalo;
    // A number of its own for each outage lets executar recognize a probe result that belongs to
    // an earlier one.
    e.geracao = ++geracoes_;
    e.sondado_em.reset();
    e.ultima = ResultadoSonda{};
    std::swap(e.sonda, nova);
    // The thread starts with the first outage and serves all later ones, as it stays joinable
    // until encerrar.
    if (!thread_.joinable() && !parar_) thread_ = std::thread([this] { executar(); });
  }
  // Wakes the thread to choose again, as it may be sleeping without a deadline or until a later
  // probe.
  cv_.notify_all();
  spdlog::warn("{} inacessível: emissões sem espera até a consulta de status encontrar o serviço "
               "em operação ({})",
               nome(servico), erro);
}

void MonitorSefaz::registrar_resposta(const ServicoSefaz& servico) {
  std::lock_guard<std::mutex> lock(mu_);
  // Makes the service appear in estado. An existing entry is left untouched, so a reply received
  // during an outage does not end it; the probe does.
  servicos_.try_emplace(servico);
}

void MonitorSefaz::esquecer() {
  std::map<ServicoSefaz, Entrada> antigos;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A probe running meanwhile finds its entry gone and its result is discarded.
    antigos.swap(servicos_);
  }
  // The probes (and their clients) go here, without the lock.
}

void MonitorSefaz::usar_tabelas(const std::shared_ptr<const TabelasSefaz>& tabelas) {
  std::map<ServicoSefaz, Entrada> antigos;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The weak pointer keeps its control block: a new set is never taken
    // for an old one that happened to reuse its address.
    if (!tabelas_.owner_before(tabelas) && !tabelas.owner_before(tabelas_)) return;
    // New tables clear the whole memory, online entries included.
    antigos.swap(servicos_);
    tabelas_ = tabelas;
  }
  // The old outages' probes (and their clients) go here, without the lock.
}

void MonitorSefaz::desligar() {
  // Declared before the lock, so the probes moved here are destroyed after it is released.
  std::vector<std::shared_ptr<Sonda>> sondas;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = servicos_.begin(); it != servicos_.end();) {
      if (it->second.online) {
        ++it;
        continue;
      }
      sondas.push_back(std::move(it->second.sonda));
      it = servicos_.erase(it);
    }
  }
}

void MonitorSefaz::executar() {
  for (;;) {
    ServicoSefaz servico;
    std::shared_ptr<Sonda> sonda;
    std::uint64_t geracao = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        // Tested after every wake-up, and the map is scanned afresh each time, so spurious
        // wake-ups and entries erased during the wait do no harm.
        if (parar_) return;
        auto devido = servicos_.end();
        for (auto it = servicos_.begin(); it != servicos_.end(); ++it) {
          if (!it->second.online && (devido == servicos_.end() ||
                                     it->second.proxima < devido->second.proxima))
            devido = it;
        }
        if (devido == servicos_.end()) {
          cv_.wait(lock);
        } else if (const auto quando = devido->second.proxima;
                   quando > std::chrono::steady_clock::now()) {
          // A copy: the entry may be erased while the lock is released.
          cv_.wait_until(lock, quando);
        } else {
          // Copies again, because the entry may be erased or replaced while the probe runs
          // unlocked.
          servico = devido->first;
          sonda = devido->second.sonda;
          geracao = devido->second.geracao;
          break;
        }
      }
    }
    // Read again for each due probe, so a changed interval applies from here on and disabling
    // drops the outages.
    const ConfiguracaoMonitor cfg = configuracao_();
    if (!cfg.ativo) {
      sonda.reset();
      desligar();
      continue;
    }
    ResultadoSonda r;
    // A Sonda may be any callable, and an exception leaving this thread would end the process.
    try {
      r = (*sonda)(std::min(cfg.intervalo, kEsperaMaximaSonda));
    } catch (const std::exception& e) {
      r = ResultadoSonda{false, e.what()};
    }
    std::shared_ptr<Sonda> encerrada;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = servicos_.find(servico);
      // If outage 3 was forgotten and the service failed again as outage 4, the result of probe 3
      // must not close outage 4.
      if (it == servicos_.end() || it->second.online || it->second.geracao != geracao) continue;
      Entrada& e = it->second;
      e.sondado_em = std::chrono::system_clock::now();
      e.ultima = r;
      // Counted from the end of the probe: with a 60 s interval and a probe of 8 s, probes start
      // about 68 s apart.
      e.proxima = std::chrono::steady_clock::now() + cfg.intervalo;
      if (r.online) {
        e.online = true;
        encerrada = std::move(e.sonda);
      }
    }
    if (r.online) spdlog::info("{} em operação novamente: emissão normal retomada", nome(servico));
    // Both pointers may hold the same probe, which is destroyed only when the last one lets go.
    sonda.reset();
    encerrada.reset();  // the client goes back to its pool here, without the lock
  }
}

Json MonitorSefaz::estado() const {
  const ConfiguracaoMonitor cfg = configuracao_();
  Json servicos = Json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [s, e] : servicos_) {
      // With the memory disabled every service is shown online, matching motivo_queda, which then
      // reports no outage. The last probe is still listed, also after a recovery.
      const bool online = e.online || !cfg.ativo;
      Json item = {{"state", s.uf},
                   {"model", s.modelo},
                   {"environment", s.ambiente},
                   {"online", online},
                   {"outageSince", online ? Json(nullptr) : Json(port::UtcIso8601(e.desde))},
                   {"reason", online ? Json(nullptr) : Json(e.erro)},
                   {"lastProbe", nullptr}};
      if (e.sondado_em) {
        item["lastProbe"] = {
            {"at", port::UtcIso8601(*e.sondado_em)}, {"online", e.ultima.online}, {"detail", e.ultima.detalhe}};
      }
      servicos.push_back(std::move(item));
    }
  }
  return Json{{"enabled", cfg.ativo},
              {"probeIntervalSeconds", segundos(cfg.intervalo)},
              {"services", std::move(servicos)}};
}

}  // namespace korvana::service
