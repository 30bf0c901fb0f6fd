// FiscalParts: the fiscal side's parts, built once by the agent's entry right
// after the station's parts and handed to the fiscal routes
// (register_fiscal_routes) and to the home page's fiscal blocks: the company
// registry, the pending results store, the outbox, the recent activity log,
// the certificate board, the SEFAZ outage monitor, the fiscal service and the outbox recoveries
// started after an initialisation, all over one Env and one
// directory (the machine's files and the working directory in the agent; an
// in-memory Env or a temporary directory in tests).
//
// Made by open(): it creates `dir`/logs (with any missing parents) and opens
// the pending results store over `dir`/logs/pendencias.json (its files are
// read in the background); a logs directory that cannot be made is the
// returned Status and no parts are made. The outbox is `dir`/logs/outbox,
// made with its first entry; the registry starts empty. The SEFAZ outage
// monitor (monitor_sefaz.h) reads its settings from `dir`/station_config.json
// at each use; its probing thread starts with the first outage; the fiscal
// service records outages in it.
//
// Ownership: the parts own everything they hand out; references stay valid
// while the parts live. The agent makes its parts once and never destroys
// them ("Sair" ends the process at once). Parts made by a test, when
// destroyed, wait for the outbox recoveries they started, stop and join the
// outage monitor's probing thread (waiting for a probe in progress) and the
// pending store's background rewrite. `env` must outlive them.
//
// Thread-safety: every method may be called from any thread at once; each
// part's own thread-safety is its class's.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/activity/activity_log.h"
#include "core/config/json.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/nfe/service/nfe_service.h"
#include "core/nfe/service/validade_certificado.h"
#include "core/store/company_registry.h"
#include "core/store/outbox.h"
#include "core/store/pending_store.h"
#include "port/env.h"
#include "port/status_or.h"

namespace korvana {

class FiscalParts {
 public:
  struct Options {
    Env* env = nullptr;  // nullptr: Env::Default()
    std::string dir;     // directory of the fiscal files; "" = the working directory
    store::PendingStoreOptions pending;
  };

  static StatusOr<std::unique_ptr<FiscalParts>> open(Options options);
  ~FiscalParts();
  FiscalParts(const FiscalParts&) = delete;
  FiscalParts& operator=(const FiscalParts&) = delete;

  Env* env() const { return env_; }
  // The directory of the fiscal files (absolute).
  const std::string& dir() const { return dir_; }
  // The logs directory: the pending results file and the outbox are below it.
  const std::string& logs_dir() const { return logs_dir_; }
  // The station's settings file (core/config/station_config.h), and the two
  // deadlines the fiscal pages read from it at each call.
  std::string settings_path() const;
  double certificate_warning_days() const;
  double contingency_warning_hours() const;

  // The companies registered by the last initialisation.
  store::CompanyRegistry& companies_memory_store() { return companies_; }
  const store::CompanyRegistry& companies_memory_store() const { return companies_; }
  store::PendingStore& pending_store() const { return *pending_; }
  store::Outbox& outbox() const { return *outbox_; }
  // What the agent knows of SEFAZ outages: the fiscal service records them,
  // the status route and the home page show them.
  service::MonitorSefaz& monitor_sefaz() const { return *monitor_; }
  // The recent fiscal operations: the routes record each call
  // (activity_hook.h), the home page and the diagnostics archive read them.
  activity::ActivityLog& activity_log() const { return *activity_log_; }
  // What the last init of each company found of its certificate, and the
  // certificates' tray notices (main sets their listener).
  service::QuadroCertificados& quadro_certificados() const { return *quadro_; }
  const service::NFeService& nfe_service() const { return nfe_service_; }

  // The outbox entries of every registered company of `init_body` resolved
  // on a thread of its own, each by the service's query to SEFAZ; the call
  // does not wait for it.
  void start_outbox_recovery(const Json& init_body);

 private:
  struct Recovery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  FiscalParts(Env* env, std::string dir, store::PendingStoreOptions pending);

  Env* const env_;
  const std::string dir_;
  const std::string logs_dir_;
  store::CompanyRegistry companies_;
  std::unique_ptr<store::PendingStore> pending_;
  std::unique_ptr<store::Outbox> outbox_;
  const std::unique_ptr<activity::ActivityLog> activity_log_;
  const std::unique_ptr<service::QuadroCertificados> quadro_;  // outlives nfe_service_
  const std::unique_ptr<service::MonitorSefaz> monitor_;  // outlives nfe_service_
  const service::NFeService nfe_service_;

  std::mutex recoveries_mu_;          // guards recoveries_
  std::vector<Recovery> recoveries_;  // finished ones are joined at the next start
};

}  // namespace korvana

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_H_
