// The TLS side of the SEFAZ client (sefaz_client.h), internal to the toolkit:
// one certificate's client certificate, key and chain, the extra trust
// anchors, the TLS session and DNS caches shared by every client of that
// certificate, and a pool of idle curl handles (an idle handle keeps its open
// connections, so taking it again reuses them).
//
// Ownership and lifetime: SharedTls hands out one SefazTls per certificate
// and set of trust anchors for the whole process; the registry keeps at most
// kMaxCachedCertificates of them (dropping one that no client holds) and is
// never destroyed, so no exit-time teardown races with request threads still
// running. A client holds its SefazTls by shared_ptr.
//
// Thread-safety: every member may be called from any thread at once; a curl
// handle taken by Acquire serves one transfer at a time until Release.
#ifndef NFE_TOOLKIT_SEFAZ_TLS_H_
#define NFE_TOOLKIT_SEFAZ_TLS_H_

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/pkcs12.h"

namespace nfe::internal {

class SefazTls {
 public:
  SefazTls(Pkcs12 pkcs12, std::vector<std::shared_ptr<X509>> trust);
  ~SefazTls();
  SefazTls(const SefazTls&) = delete;
  SefazTls& operator=(const SefazTls&) = delete;

  // An idle handle of the pool (reset, its connections kept) or a new one.
  // Throws nfe::Error when curl cannot make one.
  CURL* Acquire();
  // Gives `h` back to the pool (or frees it when the pool is full).
  void Release(CURL* h);
  // Sets on `h` what every transfer of this certificate uses: the TLS set-up
  // of each new connection (client certificate and key, its chain, the extra
  // trust anchors, the server verified, TLS 1.2 as the floor) and the shared
  // caches.
  void Configurar(CURL* h);
  // A new connection to `url` (no shared session, so the server checks the
  // certificate again) that sends nothing and waits up to `espera_ms` for
  // what the server says: the fatal alert it sent (SSL_AD_*), or 0. For a
  // transfer that failed while sending or receiving without an alert read:
  // under TLS 1.3 the server refuses the client certificate after the
  // client's side of the handshake is done, and a request already on its way
  // can make the alert be lost with the connection.
  int SondarAlerta(const std::string& url, long espera_ms);

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp);
  static void Unlock(CURL*, curl_lock_data data, void* userp);
  static CURLcode SetupSslCtx(CURL*, void* ssl_ctx, void* userp);
  // The TLS half of Configurar, without the shared caches.
  void ConfigurarTls(CURL* h);

  Pkcs12 pkcs12_;
  std::vector<std::shared_ptr<X509>> trust_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;  // guarded by pool_mu_
};

// The fatal TLS alert the server sent on a connection made by this thread
// (its TLS description code, SSL_AD_*), 0 when none. The SEFAZ client sets it
// to 0 before each transfer and reads it after a failed one; every connection
// a SefazTls sets up records it.
int& AlertaTlsDoServidor();

// The process-wide SefazTls of `certificado` with every PEM certificate
// (*.pem, *.crt, *.cer) of `trust_dir` as extra trust anchors (none when the
// directory is empty or missing). Initializes curl on first use.
std::shared_ptr<SefazTls> SharedTls(Pkcs12 certificado, const std::string& trust_dir);

}  // namespace nfe::internal

#endif  // NFE_TOOLKIT_SEFAZ_TLS_H_
