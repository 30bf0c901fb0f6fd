/*
 * Configures mutual TLS for the HTTPS server and installs the JSON routes of the control port.
 * Each connection gets a thread that may be held before its handshake; once the handshake
 * completes, an OpenSSL callback counts the connection in g_state and records its socket. The
 * control handlers read and change the same process-wide state from other threads, so direct
 * access to g_state here happens under its mutex.
 */
#include "tests/fake_sefaz/http_servers.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>

#include "core/http/thread_per_connection.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

namespace {

int g_ex_index = -1;  // SSL ex-data slot marking a connection counted already

// A thread per connection; while the scenario is "tls_mudo" a new
// connection's thread waits before the TLS handshake (which the connection's
// task begins with), so the client sees an accepted connection that never
// completes TLS.
class TlsStallingQueue final : public httplib::TaskQueue {
 public:
  // The wait happens inside the connection's own thread, so a stalled connection does not hold up
  // the caller that hands over new ones.
  void enqueue(std::function<void()> fn) override {
    threads_.enqueue([fn = std::move(fn)] {
      WaitWhileFailure("tls_mudo");
      fn();
    });
  }
  void shutdown() override { threads_.shutdown(); }

 private:
  korvana::http::ThreadPerConnection threads_;
};

void InfoCallback(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, g_ex_index)) return;  // counted already
  // OpenSSL can report a finished handshake more than once on a connection, for example after a
  // renegotiation. The non-null mark makes later reports return early, so the counters count
  // connections.
  SSL_set_ex_data(s, g_ex_index, reinterpret_cast<void*>(1));
  int fd = SSL_get_fd(ssl);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int port =
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? ntohs(peer.sin_port) : -1;
  std::lock_guard lock(g_state.mu);
  ++g_state.connections;
  if (SSL_session_reused(s)) ++g_state.resumed;
  // Maps the client's port to the server's socket; a port that is used again replaces its older
  // entry.
  if (port >= 0) g_state.fd_by_port[port] = fd;
}

}  // namespace

bool SetupTls(SSL_CTX& ctx, const TlsFiles& o) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert.c_str()) != 1) return false;
  // The certificate is loaded first, so OpenSSL also refuses a key here that does not belong to
  // it.
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& ca : o.client_cas) {
    if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) return false;
    // Loading the file above makes the CA trusted for verification; this adds its subject to the
    // names sent to clients as a hint for choosing a certificate.
    SSL_add_file_cert_subjects_to_stack(names, ca.c_str());
  }
  // The context takes ownership of `names`, so it is not freed here.
  SSL_CTX_set_client_CA_list(&ctx, names);
  // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
  // ends that handshake.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Sessions of verified clients may be resumed (a resumed client keeps its
  // verified certificate); OpenSSL refuses resumption without this context.
  static const unsigned char kContext[] = "fake_sefaz";
  SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
  SSL_CTX_set_info_callback(&ctx, InfoCallback);
  // The slot is allocated once per process and reused if another context is set up.
  if (g_ex_index < 0) g_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return true;
}

httplib::TaskQueue* NewConnectionQueue() { return new TlsStallingQueue; }

void AddControlRoutes(httplib::Server& control, const Json& initial) {
  control.Post("/scenario", [](const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed text yields a discarded value, which is not an object either,
    // so one test covers both cases.
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      res.status = 400;
      res.set_content("{\"error\": \"scenario must be a JSON object\"}", "application/json");
      return;
    }
    SetScenario(j);
    res.set_content(j.dump(), "application/json");
  });
  control.Get("/scenario", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mu);
    res.set_content(g_state.scenario.dump(), "application/json");
  });
  control.Post("/csc", [](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    // A missing or non-string member reads as "", so tpAmb sent as the number 1 is refused while
    // "1" is accepted.
    auto text = [&](const char* k) {
      return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : "";
    };
    if (text("cnpj").empty() || text("idToken").empty() || text("csc").empty() ||
        (text("tpAmb") != "1" && text("tpAmb") != "2")) {
      res.status = 400;
      res.set_content("{\"error\": \"cnpj, tpAmb (1 or 2), idToken and csc are required\"}",
                      "application/json");
      return;
    }
    g_regras.RegistrarCsc(text("cnpj"), text("tpAmb"), text("idToken"), text("csc"));
    res.set_content("{}", "application/json");
  });
  control.Get("/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Stats().dump(), "application/json");
  });
  // `initial` is captured by copy because the handler runs after AddControlRoutes has returned.
  control.Post("/reset", [initial](const httplib::Request&, httplib::Response& res) {
    Reset(initial);
    res.set_content("{}", "application/json");
  });
}

}  // namespace korvana::fake_sefaz
