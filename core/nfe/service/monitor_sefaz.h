// MonitorSefaz: the agent's memory of SEFAZ outages.
//
// When an emission finds that SEFAZ cannot be reached (no connection, TLS
// failure, time-out, HTTP 5xx, an answer without a SOAP body) for a state,
// model and environment, the emission flow records the outage here together
// with a probe of that service's status (NFeStatusServico4). While the outage
// lasts, the flow asks motivo_queda() before sending and, when it gives a
// reason, does not wait for SEFAZ at all: an NFC-e goes straight into offline
// contingency, an NF-e fails at once. A background thread runs the probe
// every interval; the first probe that finds the service running (cStat 107)
// ends the outage at once.
//
// Settings (the station's settings file, read at each use through the
// configuration function the monitor is made with, see
// core/config/station_config.h): `sefaz_outage_memory` false switches the
// memory off (nothing is recorded, recorded outages are ignored and dropped
// at the next probe time: every emission waits for SEFAZ again);
// `sefaz_probe_interval_seconds` is the interval (30 s by default). A probe
// waits at most min(interval, 10 s) for its answer.
//
// Ownership and lifetime: a probe (Sonda) owns what it needs to talk to SEFAZ:
// the SEFAZ client of the emission that found the outage, and with it that
// company's certificate and key in memory (never on disk). The monitor holds
// the probe from the outage's start until a probe succeeds, the memory is
// switched off, or esquecer() is called; then the probe is destroyed (on the
// monitor's thread, or on the caller's for esquecer()), never while the
// monitor's mutex is held.
// The probing thread starts with the first outage and ends in the destructor,
// which waits for a probe in progress. The agent's monitor belongs to its
// fiscal parts (api/fiscal_routes/fiscal_parts.h), which hand it to the
// fiscal service and the status pages; outages are known per set of SEFAZ
// tables (tabelas_sefaz.h): once the emissions use another set, the outages
// found at the old addresses are forgotten.
//
// Thread-safety: every member may be called from any thread at once; state
// is guarded by one mutex, never held across a probe or a file read.
#ifndef KORVANA_CORE_NFE_SERVICE_MONITOR_SEFAZ_H_
#define KORVANA_CORE_NFE_SERVICE_MONITOR_SEFAZ_H_

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/config/json.h"
#include "core/nfe/service/tabelas_sefaz.h"
#include "port/env.h"
#include "toolkit/sefaz_client.h"

namespace korvana::service {

// A SEFAZ service as an emission addresses it.
struct ServicoSefaz {
  std::string uf;      // the state, "PR"
  std::string modelo;  // "55" or "65"
  int ambiente = 2;    // 1 production, 2 homologation
  auto operator<=>(const ServicoSefaz&) const = default;
};

// What one probe found: online when the status service answered 107.
struct ResultadoSonda {
  bool online = false;
  std::string detalhe;  // "107 Serviço em Operação", or why not
};

// One probe of a service's status, given the longest it may wait.
using Sonda = std::function<ResultadoSonda(std::chrono::milliseconds timeout)>;

// The probe of the emission flow: NFeStatusServico4 of `rotulo` ("nfe" or
// "nfce") through `cliente`, which the probe keeps (one probe at a time uses
// it). Online when the answer's cStat is 107; a failure to reach SEFAZ or any
// other answer is offline, with its text as the detail.
Sonda sonda_de_status(std::shared_ptr<nfe::ComunicacaoSefaz> cliente, std::string rotulo);

struct ConfiguracaoMonitor {
  bool ativo = true;
  std::chrono::milliseconds intervalo{30000};
};

// The settings from the station's settings file `path` of `env`; the
// defaults when the file is missing, unreadable or holds other values.
ConfiguracaoMonitor configuracao_da_estacao(Env* env, const std::string& path);

class MonitorSefaz {
 public:
  explicit MonitorSefaz(std::function<ConfiguracaoMonitor()> configuracao);
  ~MonitorSefaz();
  MonitorSefaz(const MonitorSefaz&) = delete;
  MonitorSefaz& operator=(const MonitorSefaz&) = delete;

  // While an outage of `servico` is known and the memory is on: the reason
  // not to wait for SEFAZ (since when, the failure that started it). Reads
  // the settings only when an outage is known.
  std::optional<std::string> motivo_queda(const ServicoSefaz& servico) const;

  // SEFAZ could not be reached for `servico` (`erro`: the failure's text).
  // Starts an outage probed by `sonda`; an outage already known keeps its
  // start and its probe. Nothing is kept when the memory is off.
  void registrar_falha(const ServicoSefaz& servico, const std::string& erro, Sonda sonda);

  // SEFAZ answered for `servico`: it is listed as online unless an outage is
  // known (only a probe ends one).
  void registrar_resposta(const ServicoSefaz& servico);

  // Forgets every service and outage (the web-service table was replaced).
  void esquecer();

  // The SEFAZ tables an emission is about to use: when they are not the set
  // the outages known were found with, those are forgotten (esquecer) and
  // `tabelas` becomes the set.
  void usar_tabelas(const std::shared_ptr<const TabelasSefaz>& tabelas);

  // Stops the probing thread for good, waiting for a probe in progress;
  // outages are still answered from memory afterwards. The destructor calls
  // it.
  void encerrar();

  // {"enabled", "probeIntervalSeconds", "services": [{"state", "model",
  //  "environment", "online", "outageSince", "reason", "lastProbe"}]}:
  // outageSince and reason are null while online, lastProbe is null before
  // the first probe of the current outage, else {"at", "online", "detail"}.
  // Times are UTC, "2026-12-21T13:05:00Z".
  Json estado() const;

 private:
  struct Entrada {
    bool online = true;
    std::chrono::system_clock::time_point desde;  // start of the outage
    std::string erro;
    std::shared_ptr<Sonda> sonda;  // set during an outage
    std::chrono::steady_clock::time_point proxima;
    std::uint64_t geracao = 0;  // which outage the probe belongs to
    std::optional<std::chrono::system_clock::time_point> sondado_em;
    ResultadoSonda ultima;
  };

  void executar();
  void desligar();

  std::function<ConfiguracaoMonitor()> configuracao_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<ServicoSefaz, Entrada> servicos_;  // guarded by mu_
  std::uint64_t geracoes_ = 0;               // guarded by mu_
  bool parar_ = false;                       // guarded by mu_
  std::weak_ptr<const TabelasSefaz> tabelas_;  // guarded by mu_; the set of servicos_
  std::thread thread_;                       // started under mu_
};

}  // namespace korvana::service

#endif  // KORVANA_CORE_NFE_SERVICE_MONITOR_SEFAZ_H_
