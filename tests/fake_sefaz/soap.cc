/*
 * Turns one HTTP request into a SOAP 1.2 answer, or into the failure the scenario asks for.
 * HandleSoap counts the request, applies the failure mode, checks content type and envelope,
 * records the message, and then hands it to the function for its operation, whose result it wraps
 * with Envelope. Requests it cannot accept get a Fault and an HTTP error status. Handlers run in
 * parallel, so g_state is touched only under its mutex, in short blocks that end before any sleep
 * or dispatch.
 */
#include "tests/fake_sefaz/soap.h"

#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "tests/fake_sefaz/autorizacao.h"
#include "tests/fake_sefaz/checks.h"
#include "tests/fake_sefaz/consultas.h"
#include "tests/fake_sefaz/eventos.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

namespace {

// Finds the socket by the client's port. shutdown ends both directions, so the client sees the
// connection end without an HTTP answer, while the descriptor itself is not closed here. An
// unknown port does nothing.
void CutConnection(const httplib::Request& req) {
  int fd = -1;
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.fd_by_port.find(req.remote_port);
    if (it != g_state.fd_by_port.end()) fd = it->second;
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// `inner` goes in as it is and must already be XML; the "malformed" failure relies on this to send
// broken content. The operation becomes part of the result's namespace.
std::string Envelope(const std::string& op, const std::string& inner) {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<nfeResultMsg xmlns=\"" +
         std::string(kWsdlPrefix) + op + "\">" + inner +
         "</nfeResultMsg></soap:Body></soap:Envelope>";
}

// Unlike Envelope's `inner`, `text` is escaped, so any characters may be passed.
std::string Fault(const std::string& text) {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
         "<soap:Fault><soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code><soap:Reason>"
         "<soap:Text xml:lang=\"pt-BR\">" +
         Escape(text) + "</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>";
}

std::string Now() {
  std::time_t t = std::time(nullptr) - 3 * 3600;
  std::tm tm{};
  // The reentrant gmtime_r is used because handlers run on several threads. The time was already
  // moved back three hours, which the literal -03:00 in the format declares.
  gmtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S-03:00", &tm);
  return b;
}

std::string SchemaMessage(const std::string& text, const std::string& campo) {
  std::string open = "<" + campo + ">", close = "</" + campo + ">";
  auto p = text.find(open);
  // A missing opening tag also ends as npos, so one test below covers both cases. The search is
  // for the bare tag: with a prefix or an attribute it is not found.
  auto q = p == std::string::npos ? p : text.find(close, p);
  std::string detail;
  if (q == std::string::npos) {
    detail =
        "lineNumber: 1; columnNumber: 1; cvc-complex-type.2.4.a: Invalid content was found "
        "starting with element '" +
        campo + "'.";
  } else {
    // For the text "<a><nNF>0</nNF></a>" and nNF: p = 3, q = 9, the value is "0", and the column
    // is 9 + 6 = 15, the end of the closing tag.
    std::string value = text.substr(p + open.size(), q - p - open.size());
    detail = "lineNumber: 1; columnNumber: " + std::to_string(q + close.size()) +
             "; cvc-pattern-valid: Value '" + value +
             "' is not facet-valid with respect to pattern for type of element '" + campo + "'.";
  }
  return Reason("225") + " [" + detail + "]";
}

void HandleSoap(const httplib::Request& req, httplib::Response& res) {
  // The operation is the last segment of the path. It selects the counter, the failure filter, the
  // expected namespace and the handler.
  std::string op = req.path.substr(req.path.find_last_of('/') + 1);
  {
    std::lock_guard lock(g_state.mu);
    // Counted before any failure mode, so requests that are cut or refused show in the statistics
    // too.
    ++g_state.requests[op];
  }
  std::string falha = Setting("falha", "");
  if (!falha.empty() && FailureApplies(op)) {
    // The one mode here that goes on to a normal answer after its wait; the others return. A value
    // not listed also falls through to normal handling.
    if (falha == "delay") {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stol(Setting("atraso_ms", "15000"))));
    } else if (falha == "close") {
      CutConnection(req);
      return;
    } else if (falha == "mudo") {
      // Holds the connection without a word until the scenario's failure changes, then cuts it.
      // This thread stays blocked until then.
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
  // Only the start is compared, so parameters such as charset may follow. This check is skipped
  // when g_checks is off; the envelope check below is not.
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
  // `msg` is tested first so that env->ns is read only when a message was found inside an
  // envelope. The namespace must name the same operation as the path.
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
    // Kept before the dispatch, so a message that is then refused as unexpected is still the last
    // one seen for its operation.
    g_state.last[op] = Serialize(doc.get(), msg);
  }
  std::string answer;
  // Path and message element must both match; a valid message sent to the wrong operation ends in
  // the 400 at the bottom.
  if (op == "NFeAutorizacao4" && Is(msg, "enviNFe")) {
    answer = Autorizacao(msg);
    // This wait comes after the batch was processed, unlike atraso_ms, which waits before. A
    // client that times out here leaves a batch the fake has already handled.
    if (long atraso = std::stol(Setting("atraso_resposta_ms", "0")); atraso > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(atraso));
    if (Setting("resposta", "") == "perdida") {  // processed, but the answer never arrives
      CutConnection(req);
      return;
    }
  } else if (op == "NFeRetAutorizacao4" && Is(msg, "consReciNFe")) {
    // The result of the check is not used here, so the query is answered either way.
    CheckSchema(msg, "consReciNFe_v4.00.xsd", "consReciNFe");
    answer = RetAutorizacao(msg);
  } else if (op == "NFeConsultaProtocolo4" && Is(msg, "consSitNFe")) {
    CheckSchema(msg, "consSitNFe_v4.00.xsd", "consSitNFe");
    // false means no answer is to be sent, so the connection is cut.
    if (!Consulta(msg, &answer)) {
      CutConnection(req);
      return;
    }
  } else if (op == "NFeRecepcaoEvento4" && Is(msg, "envEvento")) {
    answer = Evento(msg);
  } else if (op == "NFeInutilizacao4" && Is(msg, "inutNFe")) {
    answer = Inutilizacao(msg);
  } else if (op == "NFeStatusServico4" && Is(msg, "consStatServ")) {
    CheckSchema(msg, "consStatServ_v4.00.xsd", "consStatServ");
    answer = StatusServico(msg);
  } else {
    CheckFailure("unexpected message for " + op);
    res.status = 400;
    res.set_content(Fault("Mensagem inesperada para " + op), "application/soap+xml; charset=utf-8");
    return;
  }
  res.set_content(Envelope(op, answer), "application/soap+xml; charset=utf-8");
}

}  // namespace korvana::fake_sefaz
