// StationParts: the station's own parts, built once by the agent's entry and
// handed to the routes that use them (register_api_routes): the station
// identity, the printer manager, the update checker and the authorized web
// origins, all over one Env (the machine's files in the agent; an in-memory
// Env in tests).
//
// When each part exists:
//   - the authorized origins and the update checker are made with the parts
//     (the checker idle: no location, no thread);
//   - the identity (StationSecurity) and the printer manager are made by
//     their first use, under a mutex, so requests arriving together make
//     exactly one. When the identity cannot be made (a new key cannot be
//     written) nothing is kept, the exception reaches the caller (the HTTP
//     layer answers 500) and the next use tries again.
//
// Ownership: the parts own everything they hand out; references stay valid
// while the parts live. The agent makes its parts once and never destroys
// them (the update checker's thread is cut off at exit); parts made by a
// test stop and join that thread when destroyed. `env` must outlive them.
//
// Thread-safety: every method may be called from any thread at once; each
// part's own thread-safety is its class's.
//
// The fiscal side's parts (company registry, pending results, outbox,
// activity log, certificate board, outage monitor, fiscal service) are a
// FiscalParts (api/fiscal_routes/fiscal_parts.h), built right
// after these in the same place and handed to register_fiscal_routes.
#ifndef KORVANA_API_ROUTES_STATION_PARTS_H_
#define KORVANA_API_ROUTES_STATION_PARTS_H_

#include <memory>
#include <mutex>
#include <string>

#include "core/http/origins.h"
#include "core/security/station_security.h"
#include "core/update_mgr/update_manager.h"
#include "modules/printer/printer_manager.h"
#include "port/env.h"

namespace korvana {

class StationParts {
 public:
  struct Options {
    Env* env = nullptr;  // nullptr: Env::Default()
    std::string dir;     // directory of the station's files; "" = the working directory
    update::UpdateManager::Options update;  // its dir defaults to `dir` when empty
  };

  StationParts();  // the agent's parts: the machine's files, the working directory
  explicit StationParts(Options options);
  StationParts(const StationParts&) = delete;
  StationParts& operator=(const StationParts&) = delete;

  Env* env() const { return env_; }
  // `name` below the parts' directory.
  std::string path_of(const std::string& name) const;

  // The station identity over the key file; made at the first call.
  StationSecurity& get_security_mgr();
  // The printer manager over the station's settings file; made at the first call.
  PrinterManager& get_printer_mgr();
  update::UpdateManager& update_manager() { return update_manager_; }
  http::AuthorizedOrigins& authorized_origins() { return authorized_origins_; }

 private:
  Env* const env_;
  const std::string dir_;
  http::AuthorizedOrigins authorized_origins_;
  update::UpdateManager update_manager_;

  std::mutex mu_;  // guards the first creation of the two parts below
  std::unique_ptr<StationSecurity> security_mgr_;
  std::unique_ptr<PrinterManager> printer_mgr_;
};

}  // namespace korvana

#endif  // KORVANA_API_ROUTES_STATION_PARTS_H_
