// The outage memory with scripted probes and settings: when an outage starts
// and ends, what the probes see, the setting that switches it off, and the
// settings file it reads.
#include "core/nfe/service/monitor_sefaz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/config/config.h"
#include "port/env.h"

namespace korvana::service {
namespace {

using namespace std::chrono_literals;

// Settings the test changes at will, and a probe whose answer it scripts.
struct Cenario {
  std::mutex mu;
  ConfiguracaoMonitor cfg{true, 40ms};
  std::atomic<bool> online{false};
  std::atomic<int> sondagens{0};
  std::atomic<int> sondas_vivas{0};

  ConfiguracaoMonitor Config() {
    std::lock_guard<std::mutex> l(mu);
    return cfg;
  }
  void Ligar(bool ativo) {
    std::lock_guard<std::mutex> l(mu);
    cfg.ativo = ativo;
  }
  // A probe that counts itself alive while the monitor holds it.
  Sonda NovaSonda() {
    struct Vida {
      std::atomic<int>* n;
      explicit Vida(std::atomic<int>* c) : n(c) { ++*n; }
      ~Vida() { --*n; }
    };
    auto vida = std::make_shared<Vida>(&sondas_vivas);
    return [this, vida](std::chrono::milliseconds t) {
      EXPECT_LE(t, 40ms);  // never longer than the interval
      ++sondagens;
      return online ? ResultadoSonda{true, "107 Serviço em Operação"}
                    : ResultadoSonda{false, "Timeout was reached"};
    };
  }
};

bool Eventually(const std::function<bool()>& ok) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (ok()) return true;
  return false;
}

const ServicoSefaz kPrNfce{"PR", "65", 2};

TEST(MonitorSefazTest, OutageLastsUntilAProbeFindsTheServiceRunning) {
  Cenario c;
  MonitorSefaz m([&] { return c.Config(); });
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
  m.registrar_resposta(kPrNfce);
  EXPECT_FALSE(m.motivo_queda(kPrNfce));

  m.registrar_falha(kPrNfce, "Timeout was reached", c.NovaSonda());
  auto motivo = m.motivo_queda(kPrNfce);
  ASSERT_TRUE(motivo);
  EXPECT_NE(motivo->find("SEFAZ PR (NFC-e, homologação) indisponível desde "), std::string::npos);
  EXPECT_NE(motivo->find("(Timeout was reached)"), std::string::npos) << *motivo;
  // Other states, models and environments are not affected.
  for (const ServicoSefaz& s : {ServicoSefaz{"SP", "65", 2}, ServicoSefaz{"PR", "55", 2},
                                ServicoSefaz{"PR", "65", 1}})
    EXPECT_FALSE(m.motivo_queda(s)) << s.uf << s.modelo << s.ambiente;

  // A second failure keeps the first outage and its probe.
  const std::string desde = m.estado()["services"][0]["outageSince"];
  m.registrar_falha(kPrNfce, "Couldn't connect", c.NovaSonda());
  EXPECT_EQ(c.sondas_vivas, 1);
  EXPECT_EQ(m.estado()["services"][0]["reason"], "Timeout was reached");

  // Failed probes keep the outage and show in the state.
  ASSERT_TRUE(Eventually([&] { return c.sondagens >= 2; }));
  Json s = m.estado()["services"][0];
  EXPECT_EQ(s["online"], false);
  EXPECT_EQ(s["outageSince"], desde);
  EXPECT_EQ(s["lastProbe"]["online"], false);
  EXPECT_EQ(s["lastProbe"]["detail"], "Timeout was reached");
  EXPECT_TRUE(m.motivo_queda(kPrNfce));

  c.online = true;
  ASSERT_TRUE(Eventually([&] { return !m.motivo_queda(kPrNfce); }));
  s = m.estado()["services"][0];
  EXPECT_EQ(s["online"], true);
  EXPECT_TRUE(s["outageSince"].is_null());
  EXPECT_EQ(s["lastProbe"]["detail"], "107 Serviço em Operação");
  EXPECT_TRUE(Eventually([&] { return c.sondas_vivas == 0; }));  // the probe is let go
  const int feitas = c.sondagens;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(c.sondagens, feitas) << "a service back online is not probed";

  // A new outage starts afresh.
  c.online = false;
  m.registrar_falha(kPrNfce, "HTTP 503", c.NovaSonda());
  s = m.estado()["services"][0];
  EXPECT_EQ(s["reason"], "HTTP 503");
  EXPECT_TRUE(s["lastProbe"].is_null());
}

TEST(MonitorSefazTest, SwitchedOffNothingIsKeptAndKnownOutagesAreDropped) {
  Cenario c;
  MonitorSefaz m([&] { return c.Config(); });
  c.Ligar(false);
  m.registrar_falha(kPrNfce, "Timeout was reached", c.NovaSonda());
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
  EXPECT_EQ(c.sondas_vivas, 0);
  EXPECT_EQ(m.estado()["enabled"], false);

  c.Ligar(true);
  m.registrar_falha(kPrNfce, "Timeout was reached", c.NovaSonda());
  ASSERT_TRUE(m.motivo_queda(kPrNfce));
  c.Ligar(false);
  EXPECT_FALSE(m.motivo_queda(kPrNfce));  // at once
  EXPECT_EQ(m.estado()["services"][0]["online"], true);
  EXPECT_TRUE(Eventually([&] { return c.sondas_vivas == 0; }));  // and dropped
  c.Ligar(true);
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
}

TEST(MonitorSefazTest, ForgettingDropsOutagesAndTheirProbes) {
  Cenario c;
  c.cfg.intervalo = 3600s;
  MonitorSefaz m([&] { return c.Config(); });
  m.registrar_falha(kPrNfce, "x", c.NovaSonda());
  m.registrar_falha({"SP", "55", 1}, "y", c.NovaSonda());
  EXPECT_EQ(m.estado()["services"].size(), 2u);
  m.esquecer();
  EXPECT_EQ(c.sondas_vivas, 0);
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
  EXPECT_EQ(m.estado()["services"], Json::array());
  EXPECT_EQ(c.sondagens, 0);  // the first probe waits one interval
}

// Emissions that move to another set of SEFAZ tables forget the outages
// found at the old addresses; the same set keeps them.
TEST(MonitorSefazTest, AnotherSetOfTablesForgetsTheOutages) {
  Cenario c;
  c.cfg.intervalo = 3600s;
  MonitorSefaz m([&] { return c.Config(); });
  auto primeiras = std::make_shared<const TabelasSefaz>();
  m.usar_tabelas(primeiras);
  m.registrar_falha(kPrNfce, "x", c.NovaSonda());
  m.usar_tabelas(primeiras);
  EXPECT_TRUE(m.motivo_queda(kPrNfce));
  EXPECT_EQ(c.sondas_vivas, 1);

  auto outras = std::make_shared<const TabelasSefaz>();
  m.usar_tabelas(outras);
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
  EXPECT_EQ(c.sondas_vivas, 0);
  EXPECT_EQ(m.estado()["services"], Json::array());

  // The first set gone and a new one made (perhaps at its address): still
  // another set.
  m.registrar_falha(kPrNfce, "y", c.NovaSonda());
  outras.reset();
  primeiras.reset();
  m.usar_tabelas(std::make_shared<const TabelasSefaz>());
  EXPECT_FALSE(m.motivo_queda(kPrNfce));
}

TEST(MonitorSefazTest, SettingsFromTheStationFile) {
  const std::unique_ptr<Env> env = NewMemEnv();
  const std::string path = std::string("/estacao/") + config::CONFIG_FILE;
  ASSERT_TRUE(env->CreateDirs("/estacao").ok());
  struct Caso {
    const char* arquivo;  // nullptr: no file
    bool ativo;
    long long ms;
  } casos[] = {
      {nullptr, true, 30000},
      {R"({"printer_name": "lp0"})", true, 30000},
      {R"({"sefaz_outage_memory": false})", false, 30000},
      {R"({"sefaz_outage_memory": "false", "sefaz_probe_interval_seconds": 2.5})", true, 2500},
      {R"({"sefaz_probe_interval_seconds": 0})", true, 100},
      {R"({"sefaz_probe_interval_seconds": 1e9})", true, 3600000},
      {R"({"sefaz_probe_interval_seconds": "5"})", true, 30000},
      {"not json", true, 30000},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.arquivo ? caso.arquivo : "(none)");
    env->RemoveFile(path);
    if (caso.arquivo) {
      ASSERT_TRUE(env->WriteFileAtomic(path, caso.arquivo).ok());
    }
    ConfiguracaoMonitor c = configuracao_da_estacao(env.get(), path);
    EXPECT_EQ(c.ativo, caso.ativo);
    EXPECT_EQ(c.intervalo.count(), caso.ms);
  }
}

}  // namespace
}  // namespace korvana::service
