/*
 * Builds the fiscal parts over one directory, and runs and later joins the outbox recovery
 * threads. open() fixes the directory and makes the logs directory before the constructor opens
 * the stores in it. Each recovery thread works on the outbox, the pending store and the fiscal
 * service, so the destructor joins them all before any member goes.
 */
#include "api/fiscal_routes/fiscal_parts.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "core/config/config.h"
#include "core/config/station_config.h"
#include "core/store/outbox_recovery.h"

namespace korvana {
namespace {

// `dir`, a relative or empty one taken from the working directory now, so
// that the files stay where they were opened.
std::string absolute_dir(const std::string& dir) {
  std::filesystem::path base = dir;
  if (base.empty() || base.is_relative()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, the path stays relative.
    if (!ec) base = cwd / base;
  }
  return base.lexically_normal().string();
}

std::string below(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

StatusOr<std::unique_ptr<FiscalParts>> FiscalParts::open(Options options) {
  Env* env = options.env ? options.env : Env::Default();
  std::string dir = absolute_dir(options.dir);
  if (Status made = env->CreateDirs(below(dir, "logs")); !made.ok()) return made;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<FiscalParts>(
      new FiscalParts(env, std::move(dir), std::move(options.pending)));
}

// Members are initialised in declaration order, which this list relies on: logs_dir_ and
// settings_path() need dir_, and nfe_service_ takes the monitor and the board already made.
FiscalParts::FiscalParts(Env* env, std::string dir, store::PendingStoreOptions pending)
    : env_(env),
      dir_(std::move(dir)),
      logs_dir_(below(dir_, "logs")),
      pending_(std::make_unique<store::PendingStore>(env_, logs_dir_ + "/pendencias.json",
                                                     std::move(pending))),
      outbox_(std::make_unique<store::Outbox>(env_, logs_dir_ + "/outbox")),
      activity_log_(std::make_unique<activity::ActivityLog>()),
      quadro_(std::make_unique<service::QuadroCertificados>()),
      monitor_(std::make_unique<service::MonitorSefaz>(
          [env = env_, path = settings_path()] { return service::configuracao_da_estacao(env, path); })),
      nfe_service_(*monitor_, *quadro_, [this] { return certificate_warning_days(); }) {}

std::string FiscalParts::settings_path() const { return below(dir_, config::CONFIG_FILE); }

double FiscalParts::certificate_warning_days() const {
  return config::certificate_warning_days(env_, settings_path());
}

double FiscalParts::contingency_warning_hours() const {
  return config::contingency_warning_hours(env_, settings_path());
}

FiscalParts::~FiscalParts() {
  std::vector<Recovery> recoveries;
  {
    // The list is emptied under the lock and joined outside it, so the mutex is not held during a
    // long wait.
    std::lock_guard<std::mutex> lock(recoveries_mu_);
    recoveries.swap(recoveries_);
  }
  for (Recovery& r : recoveries) r.thread.join();
  // monitor_ stops and joins its probing thread as it goes, and pending_ its
  // background rewrite.
}

void FiscalParts::start_outbox_recovery(const Json& init_body) {
  auto empresas = store::empresas_do_init(companies_, init_body);
  if (empresas.empty()) return;
  // Shared by the thread and its entry in recoveries_, so the flag lives until both have let go of
  // it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, empresas = std::move(empresas), done] {
    const store::ConsultaSefaz consultar =
        [this](const store::CompanyRecord& company,
               const store::EntradaOutbox& entrada) -> StatusOr<store::Resgate> {
      // An exception leaving a thread's function ends the process, so the query's failure is
      // passed on as a Status instead.
      try {
        return nfe_service_.resgatar_entrada_outbox(company, entrada);
      } catch (const std::exception& e) {  // no certificate, no state: nothing was asked
        return Status::IOError(e.what());
      }
    };
    // One thread takes the companies in turn.
    for (const auto& [id, record] : empresas)
      store::recuperar_outbox(*outbox_, *pending_, id, *record, consultar);
    // Set as the thread's last step, so a join made after seeing it waits for almost nothing.
    done->store(true);
  });
  std::lock_guard<std::mutex> lock(recoveries_mu_);
  // The recoveries already over are joined here, so that a station
  // initialised again and again keeps no finished threads.
  for (auto it = recoveries_.begin(); it != recoveries_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = recoveries_.erase(it);
    } else {
      // A recovery still running is left alone, so several may run at once.
      ++it;
    }
  }
  recoveries_.push_back({std::move(thread), std::move(done)});
}

}  // namespace korvana
