/*
 * Builds the station's parts over one Env and one directory. The origins and the update checker
 * are made in the constructor, while the two getters make their manager on first use under a
 * shared mutex.
 */
#include "api/routes/station_parts.h"

#include <filesystem>
#include <utility>

#include "core/config/config.h"

namespace korvana {
namespace {

update::UpdateManager::Options with_dir(update::UpdateManager::Options options,
                                        const std::string& dir) {
  // A directory set for the updates wins; only an empty one takes the station's.
  if (options.dir.empty()) options.dir = dir;
  return options;
}

}  // namespace

StationParts::StationParts() : StationParts(Options{}) {}

// Members initialize in declaration order: path_of reads dir_, so dir_ must stay declared before
// authorized_origins_.
StationParts::StationParts(Options options)
    : env_(options.env ? options.env : Env::Default()),
      dir_(std::move(options.dir)),
      authorized_origins_(env_, path_of(http::kOriginsFile)),
      update_manager_(with_dir(std::move(options.update), dir_)) {}

std::string StationParts::path_of(const std::string& name) const {
  // With "/station", "a.json" becomes "/station/a.json"; with no directory the name stays
  // relative.
  return dir_.empty() ? name : (std::filesystem::path(dir_) / name).string();
}

StationSecurity& StationParts::get_security_mgr() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!security_mgr_) {
    security_mgr_ = std::make_unique<StationSecurity>(env_, path_of(config::KEY_FILE));
  }
  return *security_mgr_;
}

PrinterManager& StationParts::get_printer_mgr() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!printer_mgr_) {
    printer_mgr_ = std::make_unique<PrinterManager>(env_, path_of(config::CONFIG_FILE),
                                                    path_of(PrinterManager::kDebugDir));
  }
  return *printer_mgr_;
}

}  // namespace korvana
