// The fake SEFAZ's two servers: the HTTPS one the web services answer on
// (TLS 1.2 or later, a client certificate required and checked against the
// --client-ca files, its validity dates included, so an expired or not yet
// valid one is refused in the handshake with OpenSSL's alert, as a real
// SEFAZ refuses it; each handshake counted for the statistics, a thread per
// connection that can stall before its handshake for "tls_mudo"), and the
// plain-HTTP control port (POST/GET /scenario, GET /stats, POST /reset,
// POST /csc).
//
// Called from main() while it sets the servers up; the handlers they install
// then run on every connection thread, over the process-wide state.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_HTTP_SERVERS_H_
#define KORVANA_TESTS_FAKE_SEFAZ_HTTP_SERVERS_H_

#include <httplib.h>

#include <string>
#include <vector>

#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

struct TlsFiles {
  std::string cert, key;                // the server's chain and key (PEM)
  std::vector<std::string> client_cas;  // certificates a client's may be issued by (or equal)
};

// Sets up `ctx` of the HTTPS server; false when a file cannot be used.
bool SetupTls(SSL_CTX& ctx, const TlsFiles& files);

// A new task queue for the HTTPS server (httplib takes ownership): a thread
// per connection, waiting before the TLS handshake while the scenario's
// "falha" is "tls_mudo".
httplib::TaskQueue* NewConnectionQueue();

// The control port's routes; "POST /reset" goes back to `initial`.
void AddControlRoutes(httplib::Server& control, const Json& initial);

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_HTTP_SERVERS_H_
