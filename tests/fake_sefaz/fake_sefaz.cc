// fake_sefaz: a stand-in for the SEFAZ NF-e web services on the loopback
// interface, for tests and for trying a front end without SEFAZ.
//
// It speaks SOAP 1.2 over HTTPS, requires a client certificate issued by (or
// equal to) one of the --client-ca files, validates every received message
// against the NF-e schemas and checks the XML signature of every NFe, evento
// and inutNFe, judges every NFe by the business rules of an authorizer
// (tests/fake_sefaz/regras.h: key, totals, item values, payments, destination,
// emission time, QR code, duplicate number; regras_tabela.h: what each model
// allows, CFOPs, recipient, identifiers, codes and taxes of the items, totals
// and payments, the tax reform's rates), and answers authorization
// (synchronous and asynchronous), note query, event reception, inutilization
// and service status the way SEFAZ does. What it answers
// follows a scenario (a JSON object) given with --scenario or replaced at run
// time through the plain-HTTP control port:
//
//   POST /scenario   body: the scenario JSON      GET /scenario
//   GET  /stats      connections, handshakes, requests, check failures, last
//                    messages, and the documents held as authorized (key:
//                    cStat, nProt, digVal)
//   POST /reset      forgets documents, receipts and statistics; back to the
//                    scenario of the command line
//   POST /csc        body {"cnpj", "tpAmb", "idToken", "csc"}: registers a
//                    company's CSC, against which NFC-e QR-code hashes are
//                    checked (kept across /reset)
//
// Scenario keys (all optional; defaults in brackets):
//   "autorizacao": "100" | "150" | any status code | "async"   ["100"]
//       204 without an earlier authorization of the key is answered as asked,
//       and from then on the fake holds the document sent as authorized (its
//       digest included), as SEFAZ would after a lost answer;
//       a key authorized before is always answered 204 (duplicate).
//       "225": a lot-level schema rejection naming the element "campo" ["NCM"].
//   "async_status": status code the receipt query finally gives ["100"]
//   "polls": how many receipt queries answer 105 first [1]
//   "consulta": "auto" (100 for keys authorized here, else 217) | "100" | "150" |
//       "217" | any code | "none" (the connection is closed)  ["auto"]
//   "digval": "outro": the query's protNFe carries the digest of another
//       version of the document instead of the one held  [the one held]
//   "prot_ns": "declarado": the query's protNFe declares the NF-e namespace
//       itself instead of inheriting it from retConsSitNFe  [inherited]
//   "evento": "135" | "136" | any code   ["135"]     (lot status 128)
//   "inutilizacao": "102" | any code     ["102"]
//   "status": the service status code (107 running, 108/109 stopped)  ["107"]
//   "falha": "delay" | "close" | "http503" | "malformed" | "nosoap" | "mudo" |
//       "tls_mudo"  [none]
//       "mudo": the request is read and never answered; the connection is
//       closed when the scenario is next replaced.
//       "tls_mudo": connections are accepted and the TLS handshake never
//       completes while the scenario lasts (every operation; "falha_em" is
//       not consulted, no request has been read yet).
//   "falha_em": operations the failure applies to [all], e.g. ["NFeAutorizacao4"]
//   "atraso_ms": the delay of "delay" [15000]
//   "atraso_resposta_ms": an authorization is recorded at once (and listed
//       under "authorized" in /stats) but answered only after this delay [0]
//   "resposta": "perdida": an authorization is processed (and recorded) but
//       the connection is closed instead of answering
//
// Usage: fake_sefaz --cert server.pem --key server.key --client-ca a1.pem
//          [--client-ca more.pem] --schemas DIR [--cstat cstat.json]
//          [--regras regras_validacao.tsv]
//          [--port N] [--control-port N] [--port-file FILE] [--scenario JSON]
//          [--no-checks] [--no-rules] [--webservices-in TABLE [--webservices-out COPY]]
//          [--parent-pid PID]
// --port 0 (the default) picks free ports; the port file then receives
// "PORT CONTROL_PORT\n" once both servers accept connections. --no-checks
// skips content-type, schema, signature and rule checks (for benchmarks);
// --no-rules only the business rules (a client's tests over frozen fixtures).
// --regras gives the reasons of the business rules (the rules table,
// tests/fake_sefaz/testdata/regras_validacao.tsv); without it they are those
// of --cstat.
// --webservices-in alone gives the NFC-e QR-code addresses the rules expect.
// --webservices-in/-out write a copy of the project's web-service table
// (data/webservices.tsv) whose every address names this server, once the port
// is known: the table an agent loads to talk to the fake instead of SEFAZ.
// --parent-pid makes the program end by itself once that process is gone
// (a test that died without stopping it leaves nothing running).
#include <httplib.h>
#include <libxml/parser.h>
#include <signal.h>
#include <unistd.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmlsec.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_sefaz/checks.h"
#include "tests/fake_sefaz/http_servers.h"
#include "tests/fake_sefaz/soap.h"
#include "tests/fake_sefaz/state.h"
#include "tests/fake_sefaz/webservices_variant.h"

namespace korvana::fake_sefaz {
namespace {

struct Options {
  korvana::fake_sefaz::TlsFiles tls;
  std::string schemas, cstat, regras, port_file, ws_in, ws_out;
  int port = 0, control_port = 0;
  int parent_pid = 0;  // exit when this process is gone
  std::string scenario = "{}";
  bool checks = true;
  bool rules = true;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ParseArgs(int argc, char** argv, Options* o) {
  // Options taking a value, by where the value goes.
  const std::map<std::string, std::string*> texts = {
      {"--cert", &o->tls.cert},        {"--key", &o->tls.key},
      {"--schemas", &o->schemas},      {"--cstat", &o->cstat},
      {"--regras", &o->regras},
      {"--port-file", &o->port_file},  {"--scenario", &o->scenario},
      {"--webservices-in", &o->ws_in}, {"--webservices-out", &o->ws_out}};
  const std::map<std::string, int*> numbers = {
      {"--port", &o->port}, {"--control-port", &o->control_port}, {"--parent-pid", &o->parent_pid}};
  const std::map<std::string, bool*> switches_off = {{"--no-checks", &o->checks},
                                                     {"--no-rules", &o->rules}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (auto t = texts.find(a); t != texts.end())
      *t->second = next();
    else if (auto n = numbers.find(a); n != numbers.end())
      *n->second = std::stoi(next());
    else if (auto sw = switches_off.find(a); sw != switches_off.end())
      *sw->second = false;
    else if (a == "--client-ca")
      o->tls.client_cas.push_back(next());
    else
      throw std::runtime_error("unknown option " + a);
  }
  return !o->tls.cert.empty() && !o->tls.key.empty() && !o->tls.client_cas.empty() &&
         (!o->checks || !o->schemas.empty());
}

}  // namespace

int Run(int argc, char** argv) {
  Options o;
  Json initial;
  try {
    if (!ParseArgs(argc, argv, &o)) {
      std::cerr << "usage: fake_sefaz --cert PEM --key PEM --client-ca PEM [--client-ca PEM] "
                   "--schemas DIR [--cstat FILE] [--regras FILE] [--port N] [--control-port N] [--port-file F] "
                   "[--scenario JSON] [--no-checks] [--no-rules] [--webservices-in TABLE "
                   "[--webservices-out COPY]] [--parent-pid PID]\n";
      return 2;
    }
    initial = Json::parse(o.scenario);
    g_state.scenario = initial;
  } catch (const std::exception& e) {
    std::cerr << "fake_sefaz: " << e.what() << "\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (o.parent_pid > 0) {
    std::thread([parent = o.parent_pid] {
      while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(0);
    }).detach();
  }
  xmlInitParser();
  if (xmlSecInit() < 0 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
    std::cerr << "fake_sefaz: xmlsec initialisation failed\n";
    return 1;
  }
  xmlSecErrorsDefaultCallbackEnableOutput(0);
  g_checks = o.checks;
  g_rules = o.rules;
  if (!o.ws_in.empty()) g_regras.CarregarTabela(ReadAll(o.ws_in));
  LoadReasons(o.cstat);
  LoadRuleReasons(o.regras);
  try {
    if (g_checks) g_checker = std::make_unique<Checker>(o.schemas);
  } catch (const std::exception& e) {
    std::cerr << "fake_sefaz: " << e.what() << "\n";
    return 1;
  }

  httplib::SSLServer server([&](SSL_CTX& ctx) { return SetupTls(ctx, o.tls); });
  if (!server.is_valid()) {
    std::cerr << "fake_sefaz: cannot set up TLS with the given certificate files\n";
    return 1;
  }
  // A thread per connection: the agent keeps its SEFAZ connections open, so a
  // fixed pool would leave calls beyond its size unserved.
  server.new_task_queue = NewConnectionQueue;
  server.set_tcp_nodelay(true);  // headers and body leave at once, as a real server's do
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(60);
  server.set_read_timeout(60);
  server.set_payload_max_length(16 * 1024 * 1024);
  server.Post(R"(/.*)", HandleSoap);

  httplib::Server control;
  AddControlRoutes(control, initial);

  int port = o.port ? (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1)
                    : server.bind_to_any_port("127.0.0.1");
  int cport = o.control_port
                  ? (control.bind_to_port("127.0.0.1", o.control_port) ? o.control_port : -1)
                  : control.bind_to_any_port("127.0.0.1");
  if (port <= 0 || cport <= 0) {
    std::cerr << "fake_sefaz: cannot bind 127.0.0.1\n";
    return 1;
  }
  std::thread ct([&] { control.listen_after_bind(); });
  std::thread st([&] { server.listen_after_bind(); });
  while (!server.is_running() || !control.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "fake_sefaz listening on https://127.0.0.1:" << port
            << " (control http://127.0.0.1:" << cport << ")" << std::endl;
  if (!o.ws_in.empty() && !o.ws_out.empty()) {
    std::ofstream(o.ws_out) << korvana::testing::WebServicesVariant(
        ReadAll(o.ws_in), "https://127.0.0.1:" + std::to_string(port));
    std::cout << "web-service table for the fake written to " << o.ws_out << std::endl;
  }
  if (!o.port_file.empty()) {
    std::string tmp = o.port_file + ".tmp";
    {
      std::ofstream f(tmp);
      f << port << " " << cport << "\n";
    }
    std::rename(tmp.c_str(), o.port_file.c_str());
  }
  st.join();
  ct.join();
  return 0;
}

}  // namespace korvana::fake_sefaz

int main(int argc, char** argv) { return korvana::fake_sefaz::Run(argc, argv); }
