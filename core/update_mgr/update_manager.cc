/*
 * Polls a base URL on one background thread and turns a newer signed release into a pending update
 * on disk. Each cycle copies the location under mu_ and hands it to verificar_local, which goes
 * from manifest to version decision to download and stops at the first refusal. The order matters:
 * the anchor must be loaded before obter_manifesto uses it, the signature is checked before the
 * manifest is parsed, and baixar takes the size and hash it enforces from that parsed manifest.
 * Transfers run without the lock, so the destructor stops them through the atomic cancelar_ rather
 * than through parar_.
 */
#include "core/update_mgr/update_manager.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/config/config.h"
#include "core/update_mgr/download_file.h"
#include "core/update_mgr/http_get.h"
#include "core/update_mgr/release_key.h"
#include "port/env.h"
#include "toolkit/digest.h"

namespace korvana::update {
namespace {

constexpr size_t kPiece = 8192;
// The signature is fetched before anything has been verified, so its length is capped just as the
// manifest's is.
constexpr size_t kMaxSignatureBytes = 16384;
constexpr const char* kManifestName = "manifest.txt";
constexpr const char* kSignatureName = "manifest.txt.sig";
constexpr const char* kExecutableName = "Korvana.exe";

// Cuts by position: for " 1.0\n", b is 1 and e is 3, so three characters from index 1 remain. Text
// of whitespace alone gives "".
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The version as it may appear in a log line: printable ASCII only.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

// Why a request failed, for a log line.
std::string failure(const HttpResult& r) {
  if (!r.transferred) return r.error;
  return "HTTP " + std::to_string(r.status);
}

// Room for `more` bytes in `dir` beyond the reserve.
bool disk_has_room(const std::string& dir, uint64_t more, uint64_t reserve) {
  // The error_code overload does not throw on a failed query; such a failure counts as no room, so
  // the download is refused.
  std::error_code ec;
  const auto space = std::filesystem::space(dir.empty() ? "." : dir, ec);
  if (ec) return false;
  // The first comparison protects the unsigned subtraction: with 50 MiB available and a 64 MiB
  // reserve, the difference would wrap to a huge number and look like plenty of room.
  return space.available >= reserve && space.available - reserve >= more;
}

UpdateManager::Options defaults(UpdateManager::Options o) {
  if (o.trust_anchor.empty())
    o.trust_anchor = config::resource_path("update/trust_anchor.pem").string();
  return o;
}

}  // namespace

UpdateManager::UpdateManager() : UpdateManager(Options{}) {}

// options_ is const, so the default anchor path has to be filled in before the member is
// initialised.
UpdateManager::UpdateManager(Options options) : options_(defaults(std::move(options))) {}

UpdateManager::~UpdateManager() {
  {
    // Setting parar_ under mu_ keeps the loop from testing it, finding false, and then missing the
    // notification just before it sleeps.
    std::lock_guard<std::mutex> lock(mu_);
    parar_ = true;
  }
  // The loop does not hold mu_ during a transfer and cannot see parar_ there; this flag ends the
  // transfer so that join does not wait for the whole download.
  cancelar_ = true;
  cv_.notify_all();
  // Not joinable when iniciar_verificacao was never called. A std::thread still joinable at
  // destruction would terminate the process.
  if (thread_.joinable()) thread_.join();
}

std::string UpdateManager::caminho_de(const char* name) const {
  return options_.dir.empty() ? std::string(name) : options_.dir + "/" + name;
}

void UpdateManager::iniciar_verificacao(const std::string& url) {
  // "/rel///" is stored as "/rel". A string of slashes alone, or an empty one, finds no other
  // character and becomes "", which the loop skips.
  size_t end = url.find_last_not_of('/');
  std::string location = end == std::string::npos ? std::string() : url.substr(0, end + 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    update_url_ = std::move(location);
  }
  // exchange returns the previous value, so one caller sees false and starts the thread. The
  // location is stored before this, so the first cycle finds it; later calls do not wake the loop,
  // and their location waits for the next cycle.
  if (!thread_ativa_.exchange(true)) thread_ = std::thread([this] { loop_verificacao(); });
}

std::optional<std::string> UpdateManager::update_url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return update_url_;
}

uint64_t UpdateManager::ciclos() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ciclos_;
}

bool UpdateManager::aguardar_ciclos(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping, so a count already reached returns at once; false
  // means the timeout passed first.
  return cv_.wait_for(lock, timeout, [&] { return ciclos_ >= n; });
}

bool UpdateManager::carregar_ancora() {
  // A failed load also completes the call_once, so an anchor file put right later is not picked up
  // by this instance.
  std::call_once(ancora_uma_vez_, [this] {
    std::string error;
    ancora_ = ReleaseKey::load(options_.trust_anchor, &error);
    if (!ancora_) {
      spdlog::warn("Atualizações desativadas: sem chave pública de atualização válida ({})", error);
    }
  });
  return ancora_ != nullptr;
}

void UpdateManager::loop_verificacao() {
  // Called here so that the warning appears at start even with an empty location; the result is
  // ignored because verificar_local asks again.
  carregar_ancora();
  // Only this thread writes downloads here: any found now were cut off when
  // an earlier run of the agent ended.
  DownloadFile::remove_stale(options_.dir);
  for (;;) {
    std::optional<std::string> location = update_url();
    if (location && !location->empty()) {
      // An exception leaving the thread function would terminate the process. obter_versao_local,
      // for one, throws when version.txt cannot be read.
      try {
        verificar_local(*location);
      } catch (const std::exception& e) {
        // The next cycle tries again.
        spdlog::warn("Verificação de atualização falhou: {}", e.what());
      } catch (...) {
        spdlog::warn("Verificação de atualização falhou");
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Counted whether the check succeeded, was refused, threw or was skipped, so those waiting on
    // a count do not hang on a failed check.
    ++ciclos_;
    cv_.notify_all();
    // With the predicate, spurious wake-ups do not shorten the interval; only parar_ ends the wait
    // early. mu_ is released while waiting.
    if (cv_.wait_for(lock, options_.interval, [this] { return parar_; })) return;
  }
}

std::string UpdateManager::obter_versao_local() const {
  std::string text;
  Status s = Env::Default()->ReadFile(caminho_de(local_version_file), &text);
  if (s.IsNotFound()) return "0.0.0";
  // Throwing ends the check, so a release is not compared with an installed version that could not
  // be determined.
  if (!s.ok()) throw std::runtime_error(s.message());
  return trim(text);
}

std::optional<std::string> UpdateManager::obter_versao_pendente() const {
  std::string text;
  // Unlike the installed version, any read failure here means nothing is pending, so the release
  // is then judged against the installed one alone.
  if (!Env::Default()->ReadFile(caminho_de(update_txt_name), &text).ok()) return std::nullopt;
  return trim(text);
}

bool UpdateManager::checar_e_baixar() {
  std::optional<std::string> location = update_url();
  if (!location || location->empty()) return false;
  return verificar_local(*location);
}

bool UpdateManager::verificar_local(const std::string& location) {
  // Comes first, so that without an anchor no request is sent and ancora_ is not null in
  // obter_manifesto.
  if (!carregar_ancora()) return false;
  std::optional<ReleaseManifest> manifest = obter_manifesto(location);
  if (!manifest || !versao_desejada(*manifest)) return false;
  return baixar(location, *manifest);
}

std::optional<ReleaseManifest> UpdateManager::obter_manifesto(const std::string& location) {
  std::string text, signature;
  HttpResult got = http_get_text(location + "/" + kManifestName, options_.version_timeout_seconds,
                                 kMaxManifestBytes, &text, &cancelar_);
  if (!got.ok()) {
    spdlog::warn("Verificação de atualização falhou: {}: {}", kManifestName, failure(got));
    return std::nullopt;
  }
  got = http_get_text(location + "/" + kSignatureName, options_.version_timeout_seconds,
                      kMaxSignatureBytes, &signature, &cancelar_);
  if (!got.ok()) {
    spdlog::warn("Atualização recusada: {} não obtido: {}", kSignatureName, failure(got));
    return std::nullopt;
  }
  // The signature covers the exact bytes received; nothing of them is read
  // before it has been checked.
  if (!ancora_->verify(text, signature)) {
    spdlog::warn(
        "Atualização recusada: a assinatura {} não confere com a chave de atualização "
        "(manifesto alterado, danificado ou assinado por outra chave)",
        kSignatureName);
    return std::nullopt;
  }
  std::string error;
  std::optional<ReleaseManifest> manifest = parse_release_manifest(text, &error);
  if (!manifest) {
    spdlog::warn("Atualização recusada: {} inválido: {}", kManifestName, error);
    return std::nullopt;
  }
  // Checked after the signature because a manifest for another platform can be correctly signed by
  // the same key.
  if (manifest->platform != this_platform()) {
    spdlog::warn("Atualização {} recusada: feita para a plataforma {}, esta estação é {}",
                 manifest->version, manifest->platform, this_platform());
    return std::nullopt;
  }
  return manifest;
}

bool UpdateManager::versao_desejada(const ReleaseManifest& manifest) const {
  const std::string& published = manifest.version;
  const std::string local = obter_versao_local();
  const std::optional<std::string> pending = obter_versao_pendente();
  // Only a newer release: an older one, even correctly signed, may carry the
  // very faults a later release mended. An installed or pending version that
  // is not a number ("dev") counts as none.
  const auto over_local = compare_versions(published, local);
  // Equality is numeric: "1.2" published over "1.2.0" installed ends here.
  if (over_local && *over_local == 0) return false;  // up to date: nothing to say
  if (over_local && *over_local < 0) {
    spdlog::warn("Atualização {} recusada: mais antiga que a versão instalada {}", published,
                 printable(local));
    return false;
  }
  const auto over_pending = pending ? compare_versions(published, *pending) : std::nullopt;
  if (over_pending && *over_pending == 0) return false;  // already downloaded
  if (over_pending && *over_pending < 0) {
    spdlog::warn("Atualização {} recusada: mais antiga que a atualização pendente {}", published,
                 printable(*pending));
    return false;
  }
  // Uses the signed size, so an oversized release is refused before its executable is requested.
  if (manifest.size > options_.max_download_bytes) {
    spdlog::warn("Atualização {} recusada: o manifesto declara {} bytes, acima do limite de {}",
                 published, manifest.size, options_.max_download_bytes);
    return false;
  }
  if (!disk_has_room(options_.dir, manifest.size, options_.min_free_bytes)) {
    spdlog::warn("Atualização {} não baixada: pouco espaço livre em disco", published);
    return false;
  }
  return true;
}

bool UpdateManager::baixar(const std::string& location, const ReleaseManifest& manifest) {
  const std::string& version = manifest.version;
  // The executable, streamed to a new temporary file that exists only once
  // the server has answered 200, cut off as soon as it passes the size the
  // manifest declares.
  std::unique_ptr<DownloadFile> file;
  // Set by the callback just before it returns false. They are tested ahead of got below, so the
  // log names the cause and not merely the aborted transfer.
  std::string refusal, write_error;
  uint64_t received = 0, checked_at = 0;
  HttpResult got = http_get_stream(
      location + "/" + kExecutableName, options_.download_timeout_seconds, kPiece,
      [&](std::string_view piece) {
        received += piece.size();
        // Tested before the piece is written, so the file on disk does not grow past the declared
        // size.
        if (received > manifest.size) {
          refusal = std::string(kExecutableName) + " passa dos " + std::to_string(manifest.size) +
                    " bytes do manifesto; download interrompido";
          return false;
        }
        // Checks on the first piece, then about once per MiB: with full 8192-byte pieces, at 8192
        // and next at 1056768 bytes. Other programs may fill the disk while the download runs.
        if (received - checked_at >= (1u << 20) || checked_at == 0) {
          checked_at = received;
          if (!disk_has_room(options_.dir, piece.size(), options_.min_free_bytes)) {
            refusal = "pouco espaço livre em disco; download interrompido";
            return false;
          }
        }
        if (!file) {
          StatusOr<std::unique_ptr<DownloadFile>> made = DownloadFile::create(options_.dir);
          if (!made.ok()) {
            write_error = made.status().message();
            return false;
          }
          file = std::move(made).value();
        }
        if (!file->append(piece).ok()) {
          write_error = "falha ao gravar " + file->path();
          return false;
        }
        return true;
      },
      &cancelar_);
  if (!refusal.empty()) {
    spdlog::warn("Atualização {} recusada: {}", version, refusal);
    return false;
  }
  if (!write_error.empty()) {
    spdlog::warn("Atualização {} não gravada: {}", version, write_error);
    return false;
  }
  if (!got.ok()) {
    spdlog::warn("Atualização {} não baixada: {}: {}", version, kExecutableName, failure(got));
    return false;
  }
  // A longer body was already cut off above, so a difference here means a response that ended
  // short of the declared size.
  if (received != manifest.size) {
    spdlog::warn("Atualização {} recusada: {} tem {} bytes, o manifesto declara {}", version,
                 kExecutableName, received, manifest.size);
    return false;
  }
  // The callback received no bytes, and the size check above passed, so the manifest declares 0
  // bytes. A file is still needed for the hash and the commit.
  if (!file) {  // an empty executable
    StatusOr<std::unique_ptr<DownloadFile>> made = DownloadFile::create(options_.dir);
    if (!made.ok()) {
      spdlog::warn("Atualização {} não gravada: {}", version, made.status().message());
      return false;
    }
    file = std::move(made).value();
  }

  // The hash of the file as it lies on disk: what becomes the pending update
  // is exactly what was checked.
  nfe::Sha256Stream sha;  // a failure of the digest ends the check (the file is dropped)
  if (!file->read_all(kPiece, [&](std::string_view piece) { sha.Update(piece); }).ok()) {
    spdlog::warn("Atualização {} não gravada: falha ao reler {}", version, file->path());
    return false;
  }
  const std::string digest = sha.FinalHex();
  if (digest != manifest.sha256) {
    spdlog::warn("Atualização {} recusada: o SHA-256 de {} ({}) difere do manifesto ({})", version,
                 kExecutableName, digest, manifest.sha256);
    return false;
  }

  // The executable goes first: if the work stops before the version is written, update_version.txt
  // does not yet name this release, and the next check downloads it again.
  if (Status put = file->commit_as(caminho_de(update_exe_name), 0700); !put.ok()) {
    spdlog::warn("Atualização {} não gravada: {}", version, put.message());
    return false;
  }
  Status s = Env::Default()->WriteFileAtomic(caminho_de(update_txt_name), version);
  if (!s.ok()) {
    spdlog::warn("Atualização {} não gravada: {}", version, s.message());
    return false;
  }
  spdlog::info("Atualização {} baixada e verificada; será instalada no próximo início", version);
  return true;
}

}  // namespace korvana::update
