// fake_sefaz: a stand-in for the SEFAZ NF-e web services on the loopback
// interface, for tests and for trying a front end without SEFAZ.
//
// It speaks SOAP 1.2 over HTTPS, requires a client certificate issued by (or
// equal to) one of the --client-ca files, validates every received message
// against the NF-e schemas and checks the XML signature of every NFe, evento
// and inutNFe, judges every NFe by the business rules of an authorizer
// (tests/fake_sefaz/regras.h: key, totals, item values, payments, destination,
// emission time, QR code, duplicate number), and answers authorization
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
//          [--port N] [--control-port N] [--port-file FILE] [--scenario JSON]
//          [--no-checks] [--no-rules] [--webservices-in TABLE [--webservices-out COPY]]
//          [--parent-pid PID]
// --port 0 (the default) picks free ports; the port file then receives
// "PORT CONTROL_PORT\n" once both servers accept connections. --no-checks
// skips content-type, schema, signature and rule checks (for benchmarks);
// --no-rules only the business rules (a client's tests over frozen fixtures).
// --webservices-in alone gives the NFC-e QR-code addresses the rules expect.
// --webservices-in/-out write a copy of the project's web-service table
// (data/webservices.tsv) whose every address names this server, once the port
// is known: the table an agent loads to talk to the fake instead of SEFAZ.
// --parent-pid makes the program end by itself once that process is gone
// (a test that died without stopping it leaves nothing running).
#include <arpa/inet.h>
#include <httplib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/thread_per_connection.h"
#include "tests/fake_sefaz/regras.h"
#include "tests/fake_sefaz/webservices_variant.h"

namespace {

using Json = nlohmann::json;
constexpr const char* kNfeNs = "http://www.portalfiscal.inf.br/nfe";
constexpr const char* kWsdlPrefix = "http://www.portalfiscal.inf.br/nfe/wsdl/";
constexpr const char* kVerAplic = "FAKE-SEFAZ-1.0";

struct Options {
  std::string cert, key, schemas, cstat, port_file, ws_in, ws_out;
  std::vector<std::string> client_cas;
  int port = 0, control_port = 0;
  int parent_pid = 0;  // exit when this process is gone
  std::string scenario = "{}";
  bool checks = true;
  bool rules = true;
};

// ---------------------------------------------------------------- XML helpers

struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc Parse(const std::string& text) {
  return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool Is(xmlNodePtr n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST local) == 0;
}

xmlNodePtr Child(xmlNodePtr n, const char* local) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (Is(c, local)) return c;
  return nullptr;
}

xmlNodePtr FirstElement(xmlNodePtr n) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

xmlNodePtr Find(xmlNodePtr n, const char* local) {
  for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (Is(c, local)) return c;
    if (xmlNodePtr f = Find(c, local)) return f;
  }
  return nullptr;
}

std::string Text(xmlNodePtr n) {
  if (!n) return "";
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return s;
}

std::string Attr(xmlNodePtr n, const char* name) {
  xmlChar* v = n ? xmlGetProp(n, BAD_CAST name) : nullptr;
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

std::string Serialize(xmlDocPtr doc, xmlNodePtr n) {
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, doc, n, 0, 0);
  std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
  xmlBufferFree(buf);
  return s;
}

// The element as the root of a document of its own, as SEFAZ reads a signed
// element: namespaces of the enclosing elements stay behind.
Doc Standalone(xmlNodePtr n) {
  Doc d(xmlNewDoc(BAD_CAST "1.0"));
  xmlDocSetRootElement(d.get(), xmlDocCopyNode(n, d.get(), 1));
  return d;
}

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

std::string Now() {
  std::time_t t = std::time(nullptr) - 3 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S-03:00", &tm);
  return b;
}

// ------------------------------------------------------------------ checking

class Checker {
 public:
  explicit Checker(const std::string& dir) : dir_(dir) {
    for (const char* f : {"enviNFe_v4.00.xsd", "consReciNFe_v4.00.xsd", "consSitNFe_v4.00.xsd",
                          "envEventoCancNFe_v1.00.xsd", "envCCe_v1.00.xsd", "envEvento_v1.00.xsd",
                          "inutNFe_v4.00.xsd", "consStatServ_v4.00.xsd"}) {
      xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt((dir + "/" + f).c_str());
      xmlSchemaPtr s = xmlSchemaParse(pc);
      xmlSchemaFreeParserCtxt(pc);
      if (!s) throw std::runtime_error(std::string("cannot load schema ") + f);
      schemas_[f] = s;
    }
  }

  // Empty when `root` (the root of `doc`) is valid; else the validator's
  // first message, with the NF-e namespace dropped from element names.
  std::string Validate(xmlDocPtr doc, const std::string& xsd) const {
    auto it = schemas_.find(xsd);
    if (it == schemas_.end()) return "no schema " + xsd;
    xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(it->second);
    std::string first;
    xmlSchemaSetValidStructuredErrors(
        vc,
        [](void* ctx, xmlErrorPtr e) {
          auto* out = static_cast<std::string*>(ctx);
          if (out->empty() && e && e->message) *out = e->message;
        },
        &first);
    int rc = xmlSchemaValidateDoc(vc, doc);
    xmlSchemaFreeValidCtxt(vc);
    if (rc == 0) return "";
    if (first.empty()) first = "invalid document";
    for (std::string ns = std::string("{") + kNfeNs + "}";;) {
      auto p = first.find(ns);
      if (p == std::string::npos) break;
      first.erase(p, ns.size());
    }
    while (!first.empty() && (first.back() == '\n' || first.back() == ' ')) first.pop_back();
    return first;
  }

  // Empty when the enveloped signature of the standalone element `doc` is
  // valid and references its info child's Id; else what is wrong.
  static std::string VerifySignature(xmlDocPtr doc) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr inf = FirstElement(root);
    if (!inf || !xmlHasProp(inf, BAD_CAST "Id")) return "no Id on the signed element";
    std::string id = Attr(inf, "Id");
    xmlAddID(nullptr, doc, BAD_CAST id.c_str(), xmlHasProp(inf, BAD_CAST "Id"));
    xmlNodePtr sig = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
    if (!sig) return "no Signature";
    if (sig->parent != root || xmlNextElementSibling(sig)) return "Signature not last child";
    xmlNodePtr ref = Find(sig, "Reference");
    if (!ref || Attr(ref, "URI") != "#" + id) return "Reference URI does not name " + id;
    xmlSecKeysMngrPtr mngr = xmlSecKeysMngrCreate();
    std::string err;
    if (!mngr || xmlSecCryptoAppDefaultKeysMngrInit(mngr) < 0) {
      err = "keys manager";
    } else {
      xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(mngr);
      ctx->keyInfoReadCtx.flags |= XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
      if (xmlSecDSigCtxVerify(ctx, sig) < 0)
        err = "signature could not be processed";
      else if (ctx->status != xmlSecDSigStatusSucceeded)
        err = "signature differs from the computed one";
      xmlSecDSigCtxDestroy(ctx);
    }
    if (mngr) xmlSecKeysMngrDestroy(mngr);
    return err;
  }

 private:
  std::string dir_;
  std::map<std::string, xmlSchemaPtr> schemas_;
};

// ------------------------------------------------------------------- state

struct Authorized {
  std::string cstat, nprot, digval, tpamb;
};
struct Receipt {
  int polls_left;
  std::string prot;  // the protNFe to hand out
  std::string tpamb, cuf;
};

struct State {
  std::mutex mu;
  Json scenario = Json::object();
  std::condition_variable scenario_changed;  // notified whenever `scenario` is replaced
  std::map<std::string, Authorized> authorized;
  std::map<std::string, Receipt> receipts;
  std::map<std::string, std::string> reasons;  // status code -> reason (cstat.json)
  unsigned long long counter = 0;
  // statistics
  long connections = 0, resumed = 0;
  std::map<std::string, long> requests;
  std::vector<std::string> check_failures;
  std::map<std::string, std::string> last;
  std::map<int, int> fd_by_port;  // client port -> socket, to cut a connection
};

State g_state;
std::unique_ptr<Checker> g_checker;
bool g_checks = true;
bool g_rules = true;
korvana::fake_sefaz::Regras g_regras;
int g_ex_index = -1;

std::string Setting(const std::string& key, const std::string& def) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.scenario.find(key);
  if (it == g_state.scenario.end() || it->is_null()) return def;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string Reason(const std::string& code) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.reasons.find(code);
  return it != g_state.reasons.end() ? it->second : "Rejeição: código " + code;
}

std::string NextNumber(const std::string& head) {
  unsigned long long n;
  {
    std::lock_guard lock(g_state.mu);
    n = ++g_state.counter;
  }
  char b[32];
  std::snprintf(b, sizeof b, "%s%013llu", head.substr(0, 2).c_str(), n);
  return b;
}

void CheckFailure(const std::string& what) {
  std::lock_guard lock(g_state.mu);
  g_state.check_failures.push_back(what);
}

bool FailureApplies(const std::string& op) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.scenario.find("falha_em");
  if (it == g_state.scenario.end() || !it->is_array()) return true;
  for (auto& v : *it)
    if (v.is_string() && v.get<std::string>() == op) return true;
  return false;
}

// ----------------------------------------------------------------- answers

std::string Envelope(const std::string& op, const std::string& inner) {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<nfeResultMsg xmlns=\"" +
         std::string(kWsdlPrefix) + op + "\">" + inner +
         "</nfeResultMsg></soap:Body></soap:Envelope>";
}

std::string Fault(const std::string& text) {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code><soap:Reason>"
         "<soap:Text xml:lang=\"pt-BR\">" +
         Escape(text) + "</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>";
}

bool Authorizes(const std::string& code) { return code == "100" || code == "150"; }
bool Denies(const std::string& code) { return code.size() == 3 && code[0] == '3'; }

std::string ProtNFe(const std::string& tpamb, const std::string& key, const std::string& digval,
                    const std::string& code, const std::string& nprot, const std::string& motivo,
                    bool declara_ns = false) {
  std::string s = std::string("<protNFe") +
                  (declara_ns ? " xmlns=\"" + std::string(kNfeNs) + "\"" : std::string()) +
                  " versao=\"4.00\"><infProt><tpAmb>" + tpamb + "</tpAmb><verAplic>" +
                  kVerAplic + "</verAplic><chNFe>" + key + "</chNFe><dhRecbto>" + Now() +
                  "</dhRecbto>";
  if (!nprot.empty()) s += "<nProt>" + nprot + "</nProt>";
  if (!digval.empty()) s += "<digVal>" + digval + "</digVal>";
  return s + "<cStat>" + code + "</cStat><xMotivo>" + Escape(motivo) +
         "</xMotivo></infProt></protNFe>";
}

// A validator message the way SEFAZ's own reports it, pointing at `campo`.
std::string SchemaMessage(const std::string& nfe_text, const std::string& campo) {
  std::string open = "<" + campo + ">", close = "</" + campo + ">";
  auto p = nfe_text.find(open);
  auto q = p == std::string::npos ? p : nfe_text.find(close, p);
  std::string detail;
  if (q == std::string::npos) {
    detail =
        "lineNumber: 1; columnNumber: 1; cvc-complex-type.2.4.a: Invalid content was found "
        "starting with element '" +
        campo + "'.";
  } else {
    std::string value = nfe_text.substr(p + open.size(), q - p - open.size());
    detail = "lineNumber: 1; columnNumber: " + std::to_string(q + close.size()) +
             "; cvc-pattern-valid: Value '" + value +
             "' is not facet-valid with respect to pattern for type of element '" + campo + "'.";
  }
  return Reason("225") + " [" + detail + "]";
}

std::string RetEnviNFe(const std::string& tpamb, const std::string& cuf, const std::string& code,
                       const std::string& motivo, const std::string& tail) {
  return "<retEnviNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" + code + "</cStat><xMotivo>" +
         Escape(motivo) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" + Now() + "</dhRecbto>" +
         tail + "</retEnviNFe>";
}

std::string Autorizacao(xmlNodePtr envi) {
  xmlNodePtr nfe = Child(envi, "NFe");
  xmlNodePtr inf = nfe ? Child(nfe, "infNFe") : nullptr;
  std::string key = Attr(inf, "Id");
  if (key.rfind("NFe", 0) == 0) key = key.substr(3);
  std::string tpamb = Text(Find(inf, "tpAmb"));
  if (tpamb.empty()) tpamb = "2";
  std::string cuf = key.size() >= 2 ? key.substr(0, 2) : "35";
  std::string digval = Text(Find(nfe, "DigestValue"));
  std::string nfe_text;
  Doc own;
  if (nfe) {
    own = Standalone(nfe);
    nfe_text = Serialize(own.get(), xmlDocGetRootElement(own.get()));
  }

  if (g_checks) {
    Doc lot = Standalone(envi);
    std::string err = g_checker->Validate(lot.get(), "enviNFe_v4.00.xsd");
    if (!err.empty()) {
      CheckFailure("schema enviNFe: " + err);
      std::string col = "1";
      return RetEnviNFe(tpamb, cuf, "225",
                        Reason("225") + " [lineNumber: 1; columnNumber: " + col + "; " + err + "]",
                        "");
    }
    err = Checker::VerifySignature(own.get());
    if (!err.empty()) {
      CheckFailure("signature NFe " + key + ": " + err);
      return RetEnviNFe(tpamb, cuf, "104", Reason("104"),
                        ProtNFe(tpamb, key, digval, "297", "", Reason("297")));
    }
  }

  if (g_checks && g_rules) {
    if (auto r = g_regras.Julgar(nfe, std::time(nullptr))) {
      CheckFailure("rule " + r->cstat + " NFe " + key + ": " + r->detalhe);
      return RetEnviNFe(tpamb, cuf, "104", Reason("104"),
                        ProtNFe(tpamb, key, digval, r->cstat, "", Reason(r->cstat)));
    }
  }

  std::string code = Setting("autorizacao", "100");
  if (code == "225")
    return RetEnviNFe(tpamb, cuf, "225", SchemaMessage(nfe_text, Setting("campo", "NCM")), "");

  bool async = code == "async" || Text(Child(envi, "indSinc")) == "0";
  if (code == "async") code = Setting("async_status", "100");

  std::string motivo = Reason(code), nprot;
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.authorized.find(key);
    if (it != g_state.authorized.end()) {
      code = "204";
      motivo = "Rejeição: Duplicidade de NF-e [nProt:" + it->second.nprot + "]";
    }
  }
  if (code != "204" && g_rules) {
    if (auto outra = g_regras.OutraChaveNoNumero(nfe)) {
      code = "539";
      motivo = Reason("539");
      for (auto [from, to] : {std::pair<std::string, std::string>{std::string(44, '9'), outra->chave},
                              {std::string(15, '9'), outra->nrec}})
        if (auto p = motivo.find(from); p != std::string::npos) motivo.replace(p, from.size(), to);
    }
  }
  if (Authorizes(code) || Denies(code)) nprot = NextNumber(cuf);
  if (Authorizes(code)) {
    g_regras.Registrar(nfe, NextNumber(cuf));
    std::lock_guard lock(g_state.mu);
    g_state.authorized[key] = {code, nprot, digval, tpamb};
  } else if (code == "204") {
    // Answered as asked: this very document is the one held.
    const std::string held = NextNumber(cuf);
    std::lock_guard lock(g_state.mu);
    if (!g_state.authorized.count(key)) g_state.authorized[key] = {"100", held, digval, tpamb};
  }
  std::string prot = ProtNFe(tpamb, key, digval, code, nprot, motivo);
  if (!async) return RetEnviNFe(tpamb, cuf, "104", Reason("104"), prot);

  std::string nrec = NextNumber(cuf);
  int polls = std::stoi(Setting("polls", "1"));
  {
    std::lock_guard lock(g_state.mu);
    g_state.receipts[nrec] = {polls, prot, tpamb, cuf};
  }
  return RetEnviNFe(tpamb, cuf, "103", Reason("103"),
                    "<infRec><nRec>" + nrec + "</nRec><tMed>1</tMed></infRec>");
}

std::string RetAutorizacao(xmlNodePtr cons) {
  std::string nrec = Text(Child(cons, "nRec")), tpamb = Text(Child(cons, "tpAmb"));
  std::string code = "106", prot, cuf = nrec.substr(0, 2);
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.receipts.find(nrec);
    if (it != g_state.receipts.end()) {
      if (it->second.polls_left > 0) {
        --it->second.polls_left;
        code = "105";
      } else {
        code = "104";
        prot = it->second.prot;
      }
    }
  }
  return "<retConsReciNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><nRec>" + nrec + "</nRec><cStat>" + code +
         "</cStat><xMotivo>" + Escape(Reason(code)) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" +
         Now() + "</dhRecbto>" + prot + "</retConsReciNFe>";
}

// Returns false when the connection is to be closed without an answer.
bool Consulta(xmlNodePtr cons, std::string* out) {
  std::string key = Text(Child(cons, "chNFe")), tpamb = Text(Child(cons, "tpAmb"));
  std::string cuf = key.size() >= 2 ? key.substr(0, 2) : "35";
  std::string mode = Setting("consulta", "auto");
  if (mode == "none") return false;
  std::string code = mode, nprot, digval;
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.authorized.find(key);
    if (mode == "auto") code = it != g_state.authorized.end() ? it->second.cstat : "217";
    if (it != g_state.authorized.end()) {
      nprot = it->second.nprot;
      digval = it->second.digval;
    }
  }
  std::string prot;
  if (Authorizes(code)) {
    if (nprot.empty()) nprot = NextNumber(cuf);
    if (Setting("digval", "") == "outro") digval = "T3V0cmFWZXJzYW9Eb0RvY3VtZW50bz0=";
    prot = ProtNFe(tpamb, key, digval, code, nprot, Reason(code),
                   Setting("prot_ns", "") == "declarado");
  }
  *out = "<retConsSitNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" + code + "</cStat><xMotivo>" +
         Escape(Reason(code)) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" + Now() +
         "</dhRecbto><chNFe>" + key + "</chNFe>" + prot + "</retConsSitNFe>";
  return true;
}

std::string Evento(xmlNodePtr env) {
  std::string idlote = Text(Child(env, "idLote"));
  xmlNodePtr ev = Child(env, "evento");
  xmlNodePtr inf = ev ? Child(ev, "infEvento") : nullptr;
  std::string tpamb = Text(Child(inf, "tpAmb")), corgao = Text(Child(inf, "cOrgao"));
  std::string key = Text(Child(inf, "chNFe")), tpevento = Text(Child(inf, "tpEvento"));
  std::string nseq = Text(Child(inf, "nSeqEvento"));
  auto ret = [&](const std::string& code, const std::string& motivo, const std::string& tail) {
    return "<retEnvEvento xmlns=\"" + std::string(kNfeNs) + "\" versao=\"1.00\"><idLote>" + idlote +
           "</idLote><tpAmb>" + tpamb + "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cOrgao>" +
           corgao + "</cOrgao><cStat>" + code + "</cStat><xMotivo>" + Escape(motivo) +
           "</xMotivo>" + tail + "</retEnvEvento>";
  };
  std::string ev_text;
  Doc own;
  if (ev) {
    own = Standalone(ev);
    ev_text = Serialize(own.get(), xmlDocGetRootElement(own.get()));
  }
  std::string code = Setting("evento", "135");
  if (g_checks) {
    std::string xsd = tpevento == "110111"   ? "envEventoCancNFe_v1.00.xsd"
                      : tpevento == "110110" ? "envCCe_v1.00.xsd"
                                             : "envEvento_v1.00.xsd";
    Doc lot = Standalone(env);
    std::string err = g_checker->Validate(lot.get(), xsd);
    if (!err.empty()) {
      CheckFailure("schema envEvento: " + err);
      return ret("225", Reason("225") + " [lineNumber: 1; columnNumber: 1; " + err + "]", "");
    }
    err = Checker::VerifySignature(own.get());
    if (!err.empty()) {
      CheckFailure("signature evento " + key + ": " + err);
      code = "297";
    }
  }
  if (code == "225") return ret("225", SchemaMessage(ev_text, Setting("campo", "xJust")), "");
  std::string nprot = code == "135" || code == "136" ? NextNumber(corgao) : "";
  std::string inner =
      "<retEvento versao=\"1.00\"><infEvento><tpAmb>" + tpamb + "</tpAmb><verAplic>" + kVerAplic +
      "</verAplic><cOrgao>" + corgao + "</cOrgao><cStat>" + code + "</cStat><xMotivo>" +
      Escape(Reason(code)) + "</xMotivo><chNFe>" + key + "</chNFe><tpEvento>" + tpevento +
      "</tpEvento><nSeqEvento>" + nseq + "</nSeqEvento><dhRegEvento>" + Now() + "</dhRegEvento>";
  if (!nprot.empty()) inner += "<nProt>" + nprot + "</nProt>";
  inner += "</infEvento></retEvento>";
  return ret("128", Reason("128"), inner);
}

std::string Inutilizacao(xmlNodePtr inut) {
  xmlNodePtr inf = Child(inut, "infInut");
  std::string tpamb = Text(Child(inf, "tpAmb")), cuf = Text(Child(inf, "cUF"));
  std::string code = Setting("inutilizacao", "102");
  if (g_checks) {
    Doc own = Standalone(inut);
    std::string err = g_checker->Validate(own.get(), "inutNFe_v4.00.xsd");
    if (!err.empty()) {
      CheckFailure("schema inutNFe: " + err);
      code = "225";
    } else if (!(err = Checker::VerifySignature(own.get())).empty()) {
      CheckFailure("signature inutNFe: " + err);
      code = "297";
    }
  }
  std::string body = "<tpAmb>" + tpamb + "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" +
                     code + "</cStat><xMotivo>" + Escape(Reason(code)) + "</xMotivo><cUF>" + cuf +
                     "</cUF>";
  if (code == "102") {
    for (const char* f : {"ano", "CNPJ", "mod", "serie", "nNFIni", "nNFFin"})
      body += std::string("<") + f + ">" + Text(Child(inf, f)) + "</" + f + ">";
    body += "<dhRecbto>" + Now() + "</dhRecbto><nProt>" + NextNumber(cuf) + "</nProt>";
  } else {
    body += "<dhRecbto>" + Now() + "</dhRecbto>";
  }
  return "<retInutNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><infInut>" + body +
         "</infInut></retInutNFe>";
}

std::string StatusServico(xmlNodePtr cons) {
  std::string tpamb = Text(Child(cons, "tpAmb")), cuf = Text(Child(cons, "cUF"));
  std::string code = Setting("status", "107");
  std::string motivo = code == "107" ? "Serviço em Operação" : Reason(code);
  return "<retConsStatServ xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" + code + "</cStat><xMotivo>" +
         Escape(motivo) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" + Now() +
         "</dhRecbto><tMed>1</tMed></retConsStatServ>";
}

// Blocks while the scenario's "falha" is `mode`; returns at once otherwise.
void WaitWhileFailure(const std::string& mode) {
  std::unique_lock lock(g_state.mu);
  g_state.scenario_changed.wait(lock, [&] {
    auto it = g_state.scenario.find("falha");
    return it == g_state.scenario.end() || !it->is_string() || it->get<std::string>() != mode;
  });
}

void CutConnection(const httplib::Request& req) {
  int fd = -1;
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.fd_by_port.find(req.remote_port);
    if (it != g_state.fd_by_port.end()) fd = it->second;
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void HandleSoap(const httplib::Request& req, httplib::Response& res) {
  std::string op = req.path.substr(req.path.find_last_of('/') + 1);
  {
    std::lock_guard lock(g_state.mu);
    ++g_state.requests[op];
  }
  std::string falha = Setting("falha", "");
  if (!falha.empty() && FailureApplies(op)) {
    if (falha == "delay") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stol(Setting("atraso_ms", "15000"))));
    } else if (falha == "close") {
      CutConnection(req);
      return;
    } else if (falha == "mudo") {
      WaitWhileFailure("mudo");
      CutConnection(req);
      return;
    } else if (falha == "http503") {
      res.status = 503;
      res.set_content("<html><body>503 Service Unavailable</body></html>", "text/html");
      return;
    } else if (falha == "malformed") {
      res.set_content(Envelope(op,
                               "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">"
                               "<cStat>100<cStat><xMotivo>Autorizado"),
                      "application/soap+xml; charset=utf-8");
      return;
    } else if (falha == "nosoap") {
      res.set_content("<html><body>Servico temporariamente indisponivel</body></html>",
                      "text/html");
      return;
    }
  }
  if (g_checks && req.get_header_value("Content-Type").rfind("application/soap+xml", 0) != 0) {
    CheckFailure("content type " + req.get_header_value("Content-Type"));
    res.status = 415;
    res.set_content(Fault("Content-Type must be application/soap+xml"),
                    "application/soap+xml; charset=utf-8");
    return;
  }
  Doc doc = Parse(req.body);
  xmlNodePtr env = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  xmlNodePtr body = Is(env, "Envelope") ? Child(env, "Body") : nullptr;
  xmlNodePtr dados = Child(body, "nfeDadosMsg");
  xmlNodePtr msg = FirstElement(dados);
  std::string ns = dados && dados->ns ? reinterpret_cast<const char*>(dados->ns->href) : "";
  if (!msg || ns != kWsdlPrefix + op ||
      !(env->ns &&
        xmlStrcmp(env->ns->href, BAD_CAST "http://www.w3.org/2003/05/soap-envelope") == 0)) {
    CheckFailure("bad SOAP request for " + op);
    res.status = 400;
    res.set_content(Fault("Requisicao SOAP invalida para " + op),
                    "application/soap+xml; charset=utf-8");
    return;
  }
  {
    std::lock_guard lock(g_state.mu);
    g_state.last[op] = Serialize(doc.get(), msg);
  }
  std::string answer;
  if (op == "NFeAutorizacao4" && Is(msg, "enviNFe")) {
    answer = Autorizacao(msg);
    if (long atraso = std::stol(Setting("atraso_resposta_ms", "0")); atraso > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(atraso));
    if (Setting("resposta", "") == "perdida") {  // processed, but the answer never arrives
      CutConnection(req);
      return;
    }
  } else if (op == "NFeRetAutorizacao4" && Is(msg, "consReciNFe")) {
    if (g_checks) {
      Doc own = Standalone(msg);
      std::string err = g_checker->Validate(own.get(), "consReciNFe_v4.00.xsd");
      if (!err.empty()) CheckFailure("schema consReciNFe: " + err);
    }
    answer = RetAutorizacao(msg);
  } else if (op == "NFeConsultaProtocolo4" && Is(msg, "consSitNFe")) {
    if (g_checks) {
      Doc own = Standalone(msg);
      std::string err = g_checker->Validate(own.get(), "consSitNFe_v4.00.xsd");
      if (!err.empty()) CheckFailure("schema consSitNFe: " + err);
    }
    if (!Consulta(msg, &answer)) {
      CutConnection(req);
      return;
    }
  } else if (op == "NFeRecepcaoEvento4" && Is(msg, "envEvento")) {
    answer = Evento(msg);
  } else if (op == "NFeInutilizacao4" && Is(msg, "inutNFe")) {
    answer = Inutilizacao(msg);
  } else if (op == "NFeStatusServico4" && Is(msg, "consStatServ")) {
    if (g_checks) {
      Doc own = Standalone(msg);
      std::string err = g_checker->Validate(own.get(), "consStatServ_v4.00.xsd");
      if (!err.empty()) CheckFailure("schema consStatServ: " + err);
    }
    answer = StatusServico(msg);
  } else {
    CheckFailure("unexpected message for " + op);
    res.status = 400;
    res.set_content(Fault("Mensagem inesperada para " + op), "application/soap+xml; charset=utf-8");
    return;
  }
  res.set_content(Envelope(op, answer), "application/soap+xml; charset=utf-8");
}

// ------------------------------------------------------------------ servers

// A thread per connection; while the scenario is "tls_mudo" a new
// connection's thread waits before the TLS handshake (which the connection's
// task begins with), so the client sees an accepted connection that never
// completes TLS.
class TlsStallingQueue final : public httplib::TaskQueue {
 public:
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
  SSL_set_ex_data(s, g_ex_index, reinterpret_cast<void*>(1));
  int fd = SSL_get_fd(ssl);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int port =
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? ntohs(peer.sin_port) : -1;
  std::lock_guard lock(g_state.mu);
  ++g_state.connections;
  if (SSL_session_reused(s)) ++g_state.resumed;
  if (port >= 0) g_state.fd_by_port[port] = fd;
}

bool SetupTls(SSL_CTX& ctx, const Options& o) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert.c_str()) != 1) return false;
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& ca : o.client_cas) {
    if (SSL_CTX_load_verify_locations(&ctx, ca.c_str(), nullptr) != 1) return false;
    SSL_add_file_cert_subjects_to_stack(names, ca.c_str());
  }
  SSL_CTX_set_client_CA_list(&ctx, names);
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Sessions of verified clients may be resumed (a resumed client keeps its
  // verified certificate); OpenSSL refuses resumption without this context.
  static const unsigned char kContext[] = "fake_sefaz";
  SSL_CTX_set_session_id_context(&ctx, kContext, sizeof kContext - 1);
  SSL_CTX_set_info_callback(&ctx, InfoCallback);
  return true;
}

void LoadReasons(const std::string& path) {
  std::map<std::string, std::string> r = {
      {"100", "Autorizado o uso da NF-e"},
      {"102", "Inutilização de número homologado"},
      {"103", "Lote recebido com sucesso"},
      {"104", "Lote processado"},
      {"105", "Lote em processamento"},
      {"106", "Lote não localizado"},
      {"128", "Lote de Evento Processado"},
      {"135", "Evento registrado e vinculado a NF-e"},
      {"136", "Evento registrado, mas não vinculado a NF-e"},
      {"150", "Autorizado o uso da NF-e, autorização fora de prazo"},
      {"204", "Rejeição: Duplicidade de NF-e"},
      {"217", "Rejeição: NF-e não consta na base de dados da SEFAZ"},
      {"225", "Rejeição: Falha no Schema XML do lote de NFe"},
      {"297", "Rejeição: Assinatura difere do calculado"}};
  if (!path.empty()) {
    std::ifstream in(path);
    Json j = Json::parse(in, nullptr, false);
    if (j.is_array())
      for (auto& e : j)
        if (e.is_object() && e.value("cod", Json()).is_string() &&
            e.value("msg", Json()).is_string() && !r.count(e["cod"].get<std::string>()))
          r[e["cod"].get<std::string>()] = e["msg"].get<std::string>();
  }
  g_state.reasons = std::move(r);
}

Json Stats() {
  std::lock_guard lock(g_state.mu);
  Json authorized = Json::object();
  for (const auto& [key, a] : g_state.authorized)
    authorized[key] = {{"cStat", a.cstat}, {"nProt", a.nprot}, {"digVal", a.digval}};
  return Json{{"connections", g_state.connections},
              {"authorized", authorized},
              {"resumed", g_state.resumed},
              {"requests", g_state.requests},
              {"check_failures", g_state.check_failures},
              {"last", g_state.last}};
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--cert")
      o->cert = next();
    else if (a == "--key")
      o->key = next();
    else if (a == "--client-ca")
      o->client_cas.push_back(next());
    else if (a == "--schemas")
      o->schemas = next();
    else if (a == "--cstat")
      o->cstat = next();
    else if (a == "--port")
      o->port = std::stoi(next());
    else if (a == "--control-port")
      o->control_port = std::stoi(next());
    else if (a == "--port-file")
      o->port_file = next();
    else if (a == "--scenario")
      o->scenario = next();
    else if (a == "--no-checks")
      o->checks = false;
    else if (a == "--no-rules")
      o->rules = false;
    else if (a == "--webservices-in")
      o->ws_in = next();
    else if (a == "--webservices-out")
      o->ws_out = next();
    else if (a == "--parent-pid")
      o->parent_pid = std::stoi(next());
    else
      throw std::runtime_error("unknown option " + a);
  }
  return !o->cert.empty() && !o->key.empty() && !o->client_cas.empty() &&
         (!o->checks || !o->schemas.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    if (!ParseArgs(argc, argv, &o)) {
      std::cerr << "usage: fake_sefaz --cert PEM --key PEM --client-ca PEM [--client-ca PEM] "
                   "--schemas DIR [--cstat FILE] [--port N] [--control-port N] [--port-file F] "
                   "[--scenario JSON] [--no-checks] [--no-rules] [--webservices-in TABLE "
                   "[--webservices-out COPY]] [--parent-pid PID]\n";
      return 2;
    }
    g_state.scenario = Json::parse(o.scenario);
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
  if (!o.ws_in.empty()) {
    std::ifstream in(o.ws_in);
    std::stringstream table;
    table << in.rdbuf();
    g_regras.CarregarTabela(table.str());
  }
  g_ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  LoadReasons(o.cstat);
  try {
    if (g_checks) g_checker = std::make_unique<Checker>(o.schemas);
  } catch (const std::exception& e) {
    std::cerr << "fake_sefaz: " << e.what() << "\n";
    return 1;
  }

  httplib::SSLServer server([&](SSL_CTX& ctx) { return SetupTls(ctx, o); });
  if (!server.is_valid()) {
    std::cerr << "fake_sefaz: cannot set up TLS with the given certificate files\n";
    return 1;
  }
  // A thread per connection: the agent keeps its SEFAZ connections open, so a
  // fixed pool would leave calls beyond its size unserved.
  server.new_task_queue = [] { return new TlsStallingQueue; };
  server.set_tcp_nodelay(true);  // headers and body leave at once, as a real server's do
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(60);
  server.set_read_timeout(60);
  server.set_payload_max_length(16 * 1024 * 1024);
  server.Post(R"(/.*)", HandleSoap);

  httplib::Server control;
  control.Post("/scenario", [](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) {
      res.status = 400;
      res.set_content("{\"error\": \"scenario must be a JSON object\"}", "application/json");
      return;
    }
    std::lock_guard lock(g_state.mu);
    g_state.scenario = j;
    g_state.scenario_changed.notify_all();
    res.set_content(j.dump(), "application/json");
  });
  control.Get("/scenario", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mu);
    res.set_content(g_state.scenario.dump(), "application/json");
  });
  control.Post("/csc", [](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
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
  control.Post("/reset", [&o](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mu);
    g_state.scenario = Json::parse(o.scenario);
    g_state.scenario_changed.notify_all();
    g_state.authorized.clear();
    g_regras.EsquecerNumeros();
    g_state.receipts.clear();
    g_state.connections = g_state.resumed = 0;
    g_state.requests.clear();
    g_state.check_failures.clear();
    g_state.last.clear();
    res.set_content("{}", "application/json");
  });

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
    std::ifstream in(o.ws_in);
    std::stringstream table;
    table << in.rdbuf();
    std::ofstream(o.ws_out) << korvana::testing::WebServicesVariant(
        table.str(), "https://127.0.0.1:" + std::to_string(port));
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
