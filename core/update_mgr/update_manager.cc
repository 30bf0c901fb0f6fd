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

namespace korvana::update {
namespace {

constexpr size_t kPiece = 8192;
constexpr size_t kMaxVersionBytes = 4096;
constexpr size_t kMaxSignatureBytes = 16384;

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The version as it may appear in a log line: printable ASCII only.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

std::optional<std::vector<uint64_t>> ParseVersion(const std::string& text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    parts.push_back(std::stoull(part));
    if (parts.size() > 8) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

// Room for `more` bytes in `dir` beyond the reserve.
bool DiskHasRoom(const std::string& dir, uint64_t more, uint64_t reserve) {
  std::error_code ec;
  const auto space = std::filesystem::space(dir.empty() ? "." : dir, ec);
  if (ec) return false;
  return space.available >= reserve && space.available - reserve >= more;
}

UpdateManager::Options Defaults(UpdateManager::Options o) {
  if (o.trust_anchor.empty())
    o.trust_anchor = config::resource_path("update/trust_anchor.pem").string();
  return o;
}

}  // namespace

UpdateManager::UpdateManager() : UpdateManager(Options{}) {}

UpdateManager::UpdateManager(Options options) : options_(Defaults(std::move(options))) {}

UpdateManager::~UpdateManager() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cancel_ = true;
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateManager::_path_of(const char* name) const {
  return options_.dir.empty() ? std::string(name) : options_.dir + "/" + name;
}

void UpdateManager::iniciar_verificacao(const std::string& url) {
  size_t end = url.find_last_not_of('/');
  std::string location = end == std::string::npos ? std::string() : url.substr(0, end + 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    update_url_ = std::move(location);
  }
  if (!thread_ativa_.exchange(true)) thread_ = std::thread([this] { _loop_verificacao(); });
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
  return cv_.wait_for(lock, timeout, [&] { return ciclos_ >= n; });
}

bool UpdateManager::carregar_ancora() {
  std::call_once(anchor_once_, [this] {
    std::string error;
    anchor_ = ReleaseKey::load(options_.trust_anchor, &error);
    if (!anchor_) {
      spdlog::warn("Atualizações desativadas: sem chave pública de atualização válida ({})", error);
    }
  });
  return anchor_ != nullptr;
}

void UpdateManager::_loop_verificacao() {
  carregar_ancora();
  // Only this thread writes downloads here: any found now were cut off when
  // an earlier run of the agent ended.
  DownloadFile::remove_stale(options_.dir);
  for (;;) {
    std::optional<std::string> location = update_url();
    if (location && !location->empty()) {
      try {
        _check_location(*location);
      } catch (...) {
        // A failed check is silent; the next cycle tries again.
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    ++ciclos_;
    cv_.notify_all();
    if (cv_.wait_for(lock, options_.interval, [this] { return stop_; })) return;
  }
}

std::string UpdateManager::_obter_versao_local() const {
  std::string text;
  Status s = Env::Default()->ReadFile(_path_of(local_version_file), &text);
  if (s.IsNotFound()) return "0.0.0";
  if (!s.ok()) throw std::runtime_error(s.message());
  return Trim(text);
}

std::optional<std::string> UpdateManager::_obter_versao_pendente() const {
  std::string text;
  if (!Env::Default()->ReadFile(_path_of(update_txt_name), &text).ok()) return std::nullopt;
  return Trim(text);
}

bool UpdateManager::_checar_e_baixar() {
  std::optional<std::string> location = update_url();
  if (!location || location->empty()) return false;
  return _check_location(*location);
}

bool UpdateManager::_check_location(const std::string& location) {
  if (!carregar_ancora()) return false;

  std::string body;
  if (!http_get_text(location + "/version.txt", options_.version_timeout_seconds, kMaxVersionBytes,
                     &body, &cancel_)
           .ok()) {
    return false;
  }
  const std::string published = Trim(body);
  const std::string local = _obter_versao_local();
  const std::optional<std::string> pending = _obter_versao_pendente();
  // Only a newer release: an older one, even correctly signed, may carry the
  // very faults a later release mended. An installed version that is not a
  // number ("dev") counts as none.
  const auto over_local = compare_versions(published, local);
  if (!ParseVersion(published) || (over_local && *over_local <= 0)) return false;
  if (pending) {
    const auto over_pending = compare_versions(published, *pending);
    if (over_pending && *over_pending <= 0) return false;
  }
  if (!DiskHasRoom(options_.dir, 0, options_.min_free_bytes)) {
    spdlog::warn("Atualização {} não baixada: pouco espaço livre em disco", Printable(published));
    return false;
  }

  // The executable, streamed to a new temporary file that exists only once
  // the server has answered 200, never larger than the cap nor than the
  // disk's room.
  std::unique_ptr<DownloadFile> file;
  bool write_failed = false;
  uint64_t received = 0, checked_at = 0;
  HttpResult got = http_get_stream(
      location + "/Korvana.exe", options_.download_timeout_seconds, kPiece,
      [&](std::string_view piece) {
        received += piece.size();
        if (received > options_.max_download_bytes) {
          spdlog::warn("Atualização {} recusada: Korvana.exe passa de {} bytes",
                       Printable(published), options_.max_download_bytes);
          return false;
        }
        if (received - checked_at >= (1u << 20) || checked_at == 0) {
          checked_at = received;
          if (!DiskHasRoom(options_.dir, piece.size(), options_.min_free_bytes)) {
            spdlog::warn("Atualização {} interrompida: pouco espaço livre em disco",
                         Printable(published));
            return false;
          }
        }
        if (!file) file = DownloadFile::create(options_.dir, nullptr);
        if (!file || !file->append(piece)) {
          write_failed = true;
          return false;
        }
        return true;
      },
      &cancel_);
  if (!got.ok() || write_failed) return false;
  if (!file) file = DownloadFile::create(options_.dir, nullptr);  // an empty executable
  if (!file) return false;

  std::string signature;
  if (!http_get_text(location + "/Korvana.exe.sig", options_.version_timeout_seconds,
                     kMaxSignatureBytes, &signature, &cancel_)
           .ok()) {
    return false;
  }
  bool authentic = anchor_->verify(
      [&](const std::function<void(std::string_view)>& sink) {
        return file->read_all(kPiece, sink);
      },
      signature);
  if (!authentic) return false;

  if (!file->commit_as(_path_of(update_exe_name), 0755, nullptr)) return false;
  if (!Env::Default()->WriteFileAtomic(_path_of(update_txt_name), published).ok()) return false;
  spdlog::info("Atualização {} baixada e verificada; será instalada no próximo início",
               Printable(published));
  return true;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  const auto x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return std::nullopt;
  if (*x == *y) return 0;
  return *x < *y ? -1 : 1;
}

UpdateManager& update_manager() {
  static UpdateManager* instance = new UpdateManager();
  return *instance;
}

}  // namespace korvana::update
