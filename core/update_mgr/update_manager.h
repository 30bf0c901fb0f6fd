// UpdateManager: the agent's update checker.
//
// Once given an update location (a base URL) it checks, on a background
// thread of its own, the release's signed manifest at once and then once per
// interval (four hours): "{location}/manifest.txt" and its detached signature
// "{location}/manifest.txt.sig" (release_manifest.h), verified over the exact
// bytes received against the release public key (the trust anchor, a PEM
// file read when the checker thread starts). The manifest binds the version,
// the platform, the size and the SHA-256 of "{location}/Korvana.exe". A
// release for this platform whose signed version is greater than both the
// installed one (version.txt) and the pending one (update_version.txt),
// compared as dotted numbers (compare_versions), is downloaded, at most the
// manifest's size (a longer body is cut off while it arrives), never over
// Options::max_download_bytes and only while the disk keeps
// Options::min_free_bytes free, streamed in 8192-byte pieces to a new
// temporary file in the working directory, and kept only when its size and
// SHA-256 are the manifest's. Only such a download becomes the pending
// update: update_Korvana.exe first (renamed into place), then
// update_version.txt (the signed version, written atomically). Every other
// outcome leaves the pending update as it was, with one log line saying why
// (a release equal to the installed or pending one is not logged); without a
// readable trust anchor no update is ever accepted (one WARNING says so).
// The transport (http or https) adds nothing to this check. Downloads cut
// off by an earlier end of the agent are removed when the checker thread
// starts. The agent never installs the update itself: the separate `updater`
// program does.
//
// Threads: iniciar_verificacao may be called from any thread at once; the
// location is one value replaced whole under a mutex, and the checker thread
// is started exactly once (an atomic test-and-set). Only the checker thread
// writes the pending update. The agent's instance (its StationParts') is
// never destroyed, so its thread is cut off only when the process ends; an
// instance that is destroyed stops and joins its thread first.
#ifndef KORVANA_CORE_UPDATE_MGR_UPDATE_MANAGER_H_
#define KORVANA_CORE_UPDATE_MGR_UPDATE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/update_mgr/release_manifest.h"

namespace korvana::update {

class ReleaseKey;

class UpdateManager {
 public:
  struct Options {
    std::string dir;           // where the update files live; "" = the working directory
    std::string trust_anchor;  // release public key (PEM); "" = resource update/trust_anchor.pem
    std::chrono::milliseconds interval{std::chrono::hours(4)};
    long version_timeout_seconds = 10;   // manifest.txt and manifest.txt.sig
    long download_timeout_seconds = 15;  // Korvana.exe: connection and each wait for data
    uint64_t max_download_bytes = 512ull << 20;  // a manifest declaring more is refused
    uint64_t min_free_bytes = 64ull << 20;        // free space a download never takes
  };

  UpdateManager();  // the agent's settings
  explicit UpdateManager(Options options);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Stores `url` without its trailing '/' characters as the update location,
  // then starts the checker thread unless it runs already.
  void iniciar_verificacao(const std::string& url);

  std::optional<std::string> update_url() const;
  bool thread_ativa() const { return thread_ativa_.load(); }
  // Cycles of the checker loop finished so far (a cycle with an empty location
  // counts too), and a wait for a count to be reached; for tests and support.
  uint64_t ciclos() const;
  bool aguardar_ciclos(uint64_t n, std::chrono::milliseconds timeout) const;

  // Loads the trust anchor once (the checker thread does this when it starts;
  // later calls return the first outcome); false, with one WARNING logged,
  // when it cannot be read.
  bool carregar_ancora();

  static constexpr const char* local_version_file = "version.txt";
  static constexpr const char* update_exe_name = "update_Korvana.exe";
  static constexpr const char* update_txt_name = "update_version.txt";

 private:
  friend class UpdateManagerTestPeer;  // runs one check on the test's thread

  void loop_verificacao();
  // One check, run on the calling thread (the checker thread runs the same);
  // not to be run while the checker thread may be checking too. Returns true
  // when it left a new pending update.
  bool checar_e_baixar();
  // The installed version (version.txt trimmed, "0.0.0" when missing); throws
  // std::runtime_error when the file exists but cannot be read.
  std::string obter_versao_local() const;
  // The pending version (update_version.txt trimmed), absent when missing or unreadable.
  std::optional<std::string> obter_versao_pendente() const;
  bool verificar_local(const std::string& location);
  // The manifest, fetched, its signature verified, read and of this
  // platform; absent (logged) otherwise.
  std::optional<ReleaseManifest> obter_manifesto(const std::string& location);
  // Whether the manifest's release is newer than the installed and pending
  // ones and fits the limits and the disk (a refusal is logged). Throws like
  // obter_versao_local.
  bool versao_desejada(const ReleaseManifest& manifest) const;
  // Downloads and checks the executable and leaves it as the pending update.
  bool baixar(const std::string& location, const ReleaseManifest& manifest);
  std::string caminho_de(const char* name) const;

  const Options options_;
  std::once_flag ancora_uma_vez_;
  std::unique_ptr<ReleaseKey> ancora_;  // set once under ancora_uma_vez_, then only read

  mutable std::mutex mu_;               // guards update_url_, ciclos_ and parar_
  mutable std::condition_variable cv_;  // wakes the loop on stop; waiters on ciclos_
  std::optional<std::string> update_url_;
  uint64_t ciclos_ = 0;
  bool parar_ = false;
  std::atomic<bool> cancelar_{false};  // aborts a transfer in progress when stopping

  std::atomic<bool> thread_ativa_{false};
  std::thread thread_;
};

}  // namespace korvana::update

#endif  // KORVANA_CORE_UPDATE_MGR_UPDATE_MANAGER_H_
