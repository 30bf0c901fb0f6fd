/*
 * Scans the temporary directory once, without descending into subdirectories, and deletes leftover
 * certificate copies matched by name. Filesystem errors are not thrown: without a temporary
 * directory the result is 0, and a listing error ends the scan.
 */
#include "core/nfe/service/sobras_certificado.h"

#include <spdlog/spdlog.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

namespace korvana::service {

size_t remover_sobras_certificado() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return 0;
  size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The prefix has 13 characters and the suffix 4, so a minimum of 17 keeps them from
    // overlapping and makes the compare offset valid.
    if (name.rfind("korvana-cert-", 0) != 0 || name.size() < 17 ||
        name.compare(name.size() - 4, 4, ".pfx") != 0)
      continue;
#ifdef _WIN32
    // %TEMP% is the user's own directory on Windows.
    if (fs::is_symlink(it->symlink_status(ec)) || !fs::is_regular_file(it->symlink_status(ec)))
      continue;
    if (fs::remove(it->path(), ec)) ++removed;
#else
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
      continue;
    // Counted only when the deletion succeeds.
    if (::unlink(it->path().c_str()) == 0) ++removed;
#endif
  }
  if (removed > 0)
    spdlog::warn("{} cópia(s) temporária(s) de certificado deixadas por uma execução anterior "
                 "foram removidas de {}", removed, dir.string());
  return removed;
}

}  // namespace korvana::service
