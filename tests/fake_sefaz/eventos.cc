/*
 * Answers event lots and number inutilizations with the scenario's codes, unless a schema or
 * signature check overrides them. An event has two levels of status, one for the lot and one
 * inside retEvento, whereas an inutilization has a single one. Neither function changes the keys
 * held as authorized, so a note whose cancellation was accepted is still found by the query.
 */
#include "tests/fake_sefaz/eventos.h"

#include "tests/fake_sefaz/checks.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/soap.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

std::string Evento(xmlNodePtr env) {
  std::string idlote = Text(Child(env, "idLote"));
  xmlNodePtr ev = Child(env, "evento");
  xmlNodePtr inf = ev ? Child(ev, "infEvento") : nullptr;
  std::string tpamb = Text(Child(inf, "tpAmb")), corgao = Text(Child(inf, "cOrgao"));
  std::string key = Text(Child(inf, "chNFe")), tpevento = Text(Child(inf, "tpEvento"));
  std::string nseq = Text(Child(inf, "nSeqEvento"));
  // Builds the lot-level envelope for every way out of the function; an empty tail means that no
  // retEvento is included.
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
    // The schema follows the event type, read before validation: 110111 and 110110 have their own,
    // and other types, a missing one included, use the general schema.
    std::string xsd = tpevento == "110111"   ? "envEventoCancNFe_v1.00.xsd"
                      : tpevento == "110110" ? "envCCe_v1.00.xsd"
                                             : "envEvento_v1.00.xsd";
    Doc lot = Standalone(env);
    std::string err = g_checker->Validate(lot, xsd);
    if (!err.empty()) {
      CheckFailure("schema envEvento: " + err);
      return ret("225", Reason("225") + " [lineNumber: 1; columnNumber: 1; " + err + "]", "");
    }
    err = Checker::VerifySignature(own.get());
    if (!err.empty()) {
      CheckFailure("signature evento " + key + ": " + err);
      // Unlike the schema failure, this does not return: the code replaces the scenario's, even a
      // "225", and the answer below becomes lot status 128 with 297 inside retEvento.
      code = "297";
    }
  }
  if (code == "225") return ret("225", SchemaMessage(ev_text, Setting("campo", "xJust")), "");
  // Only a registered event, 135 or 136, gets a protocol number; for other codes the element is
  // left out below.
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
    std::string err = g_checker->Validate(own, "inutNFe_v4.00.xsd");
    if (!err.empty()) {
      CheckFailure("schema inutNFe: " + err);
      // Both failures replace the scenario's code and go on to the common answer. The signature is
      // verified only once the schema has passed, and err is reused for its result.
      code = "225";
    } else if (!(err = Checker::VerifySignature(own.get())).empty()) {
      CheckFailure("signature inutNFe: " + err);
      code = "297";
    }
  }
  std::string body = "<tpAmb>" + tpamb + "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" +
                     code + "</cStat><xMotivo>" + Escape(Reason(code)) + "</xMotivo><cUF>" + cuf +
                     "</cUF>";
  // Only an accepted request has its year, issuer, series and number range echoed from infInut and
  // receives a protocol number. Other codes, a failed check among them, carry just the time of
  // receipt.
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

}  // namespace korvana::fake_sefaz
