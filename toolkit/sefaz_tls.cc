/*
 * Builds the TLS identity that curl transfers present to the server and shares it between clients.
 * SharedTls loads the trust folder, then finds or creates the matching SefazTls in a process-wide
 * registry. A transfer takes a handle with Acquire, prepares it with Configurar and returns it
 * with Release; Acquire resets the options of a reused handle, so Configurar is needed every time.
 * On each new connection curl calls SetupSslCtx, which installs the certificate and a callback
 * that notes fatal alerts in a per-thread variable. SondarAlerta reads that variable after opening
 * a connection of its own.
 */
#include "toolkit/sefaz_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "toolkit/error.h"
#include "toolkit/digest.h"

namespace nfe::internal {

namespace {

constexpr size_t kMaxIdleHandles = 8;
constexpr size_t kMaxCachedCertificates = 32;

// Runs the global set-up once even when several threads arrive together. SharedTls calls it before
// constructing a SefazTls, whose constructor already uses curl.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Every certificate in the PEM files (*.pem, *.crt, *.cer) of `dir`.
std::vector<std::shared_ptr<X509>> LoadTrustDir(const std::string& dir) {
  std::vector<std::shared_ptr<X509>> out;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder yield an empty list instead of an
  // exception.
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (e.is_regular_file(ec) && (ext == ".pem" || ext == ".crt" || ext == ".cer"))
      files.push_back(e.path());
  }
  // Directory order is unspecified, and SharedTls builds its key from the certificates in this
  // order. Sorting gives the same folder the same key on every call.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The BIO reads from text without copying it, so text must outlive it.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
      out.emplace_back(c, X509_free);
    BIO_free(bio);
    // The reading loop ends on a failed read, which leaves an error in OpenSSL's per-thread queue
    // that a later TLS call could take for its own.
    ERR_clear_error();
    if (out.empty() || text.find("BEGIN CERTIFICATE") == std::string::npos)
      spdlog::warn("Arquivo sem certificados PEM na pasta de confiança: {}", f.string());
  }
  return out;
}

// Records a fatal alert read from the server for the thread's transfer.
void AoMudarEstado(const SSL*, int where, int ret) {
  // For an alert, ret holds the level in its high byte and the description in its low byte. 0x022A
  // is level 2, fatal, and stores 42; a warning such as 0x0100 is ignored.
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ) && (ret >> 8) == SSL3_AL_FATAL)
    AlertaTlsDoServidor() = ret & 0xff;
}

}  // namespace

int& AlertaTlsDoServidor() {
  // Being per thread, it keeps concurrent transfers from overwriting each other's alert.
  thread_local int alerta = 0;
  return alerta;
}

SefazTls::SefazTls(Pkcs12 pkcs12, std::vector<std::shared_ptr<X509>> trust)
    : pkcs12_(std::move(pkcs12)), trust_(std::move(trust)) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SefazTls::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SefazTls::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

SefazTls::~SefazTls() {
  // Handles go first, because curl refuses to free a share that a handle still uses.
  for (CURL* h : idle_) curl_easy_cleanup(h);
  curl_share_cleanup(share_);
}

void SefazTls::Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  // Each kind of shared data has its own mutex, so a DNS lookup does not wait for the session
  // cache.
  static_cast<SefazTls*>(userp)->locks_[data % CURL_LOCK_DATA_LAST].lock();
}

void SefazTls::Unlock(CURL*, curl_lock_data data, void* userp) {
  static_cast<SefazTls*>(userp)->locks_[data % CURL_LOCK_DATA_LAST].unlock();
}

// Called by curl for every new TLS connection.
CURLcode SefazTls::SetupSslCtx(CURL*, void* ssl_ctx, void* userp) {
  auto* self = static_cast<SefazTls*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The certificate comes before the key, so OpenSSL can match the key against it. A failure here
  // aborts the connection.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, self->pkcs12_.certificado()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, self->pkcs12_.chave()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return CURLE_SSL_CERTPROBLEM;
  // add1 takes its own reference, so pkcs12_ keeps its chain for later connections.
  for (const auto& c : self->pkcs12_.cadeia()) SSL_CTX_add1_chain_cert(ctx, c.get());
  SSL_CTX_set_info_callback(ctx, AoMudarEstado);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : self->trust_) X509_STORE_add_cert(store, c.get());
  // Results of the calls that add chain and trust certificates are not checked, so errors they
  // queued are cleared before the handshake.
  ERR_clear_error();
  return CURLE_OK;
}

CURL* SefazTls::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      // Takes the handle released last, whose connections have been idle for the shortest time.
      CURL* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(h);  // keeps the handle's open connections
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (!h) throw Error("Falha ao iniciar o cliente HTTP (curl)");
  return h;
}

void SefazTls::Release(CURL* h) {
  std::lock_guard lock(pool_mu_);
  // With eight handles already idle, a ninth is freed and its connections close.
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(h);
}

void SefazTls::ConfigurarTls(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // The system's roots are Windows' own certificate store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SefazTls::SetupSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
}

void SefazTls::Configurar(CURL* h) {
  ConfigurarTls(h);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
}

int SefazTls::SondarAlerta(const std::string& url, long espera_ms) {
  // A handle outside the pool has no open connection to reuse, so a new handshake is certain.
  CURL* h = curl_easy_init();
  if (!h) return 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Stops after the handshake without sending a request, and is what allows curl_easy_recv below.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, espera_ms);
  ConfigurarTls(h);
  AlertaTlsDoServidor() = 0;
  CURLcode rc = curl_easy_perform(h);
  // The wait starts after the connection attempt, which has its own limit of espera_ms, so the
  // call can last about twice that.
  const auto ate = std::chrono::steady_clock::now() + std::chrono::milliseconds(espera_ms);
  while (rc == CURLE_OK && AlertaTlsDoServidor() == 0 && std::chrono::steady_clock::now() < ate) {
    char buf[512];
    size_t n = 0;
    // Reading makes the TLS layer process incoming records, and that is when a late alert reaches
    // the callback.
    CURLcode r = curl_easy_recv(h, buf, sizeof buf, &n);
    if (r != CURLE_AGAIN) break;  // data, the end, or a failure (its alert recorded by now)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  curl_easy_cleanup(h);
  return AlertaTlsDoServidor();
}

std::shared_ptr<SefazTls> SharedTls(Pkcs12 certificado, const std::string& trust_dir) {
  InitCurl();
  std::vector<std::shared_ptr<X509>> trust = LoadTrustDir(trust_dir);
  std::string key = Fingerprint(certificado.certificado());
  // The anchors are part of the key, so the same certificate with a changed trust folder gets a
  // separate SefazTls.
  for (const auto& c : trust) key += "|" + Fingerprint(c.get());
  static std::mutex mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<SefazTls>>;
  std::lock_guard lock(mu);
  auto it = registry->find(key);
  if (it != registry->end()) return it->second;
  if (registry->size() >= kMaxCachedCertificates) {
    for (auto e = registry->begin(); e != registry->end(); ++e) {
      // A count of 1 means only the registry holds it. Clients get their copies under this lock,
      // so none can take it while it is being erased.
      if (e->second.use_count() == 1) {
        registry->erase(e);
        break;
      }
    }
  }
  auto tls = std::make_shared<SefazTls>(std::move(certificado), std::move(trust));
  (*registry)[key] = tls;
  return tls;
}

}  // namespace nfe::internal
