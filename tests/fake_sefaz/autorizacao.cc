/*
 * Turns an NF-e lot into its answer in stages, some of which can end it early: read the key and
 * environment, check schema and signature, judge the business rules, then take the scenario's
 * status. A key already held overrides that status with 204, and an authorized one is stored for
 * later lots and queries. The finished protNFe either goes out at once or is kept under a receipt
 * number, from which the receipt query hands it out. The maps in g_state are shared by the
 * connection threads, so they are read and written under g_state.mu.
 */
#include "tests/fake_sefaz/autorizacao.h"

#include <ctime>
#include <string>
#include <utility>

#include "tests/fake_sefaz/checks.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/soap.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

namespace {

std::string RetEnviNFe(const std::string& tpamb, const std::string& cuf, const std::string& code,
                       const std::string& motivo, const std::string& tail) {
  return "<retEnviNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" + code + "</cStat><xMotivo>" +
         Escape(motivo) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" + Now() + "</dhRecbto>" +
         tail + "</retEnviNFe>";
}

}  // namespace

bool Authorizes(const std::string& code) { return code == "100" || code == "150"; }
// The length test comes first, so code[0] is read only from a three-character code: "302" denies,
// while "30" or an empty code does not.
bool Denies(const std::string& code) { return code.size() == 3 && code[0] == '3'; }

std::string ProtNFe(const std::string& tpamb, const std::string& key, const std::string& digval,
                    const std::string& code, const std::string& nprot, const std::string& motivo,
                    bool declara_ns) {
  std::string s = std::string("<protNFe") +
                  (declara_ns ? " xmlns=\"" + std::string(kNfeNs) + "\"" : std::string()) +
                  " versao=\"4.00\"><infProt><tpAmb>" + tpamb + "</tpAmb><verAplic>" +
                  kVerAplic + "</verAplic><chNFe>" + key + "</chNFe><dhRecbto>" + Now() +
                  "</dhRecbto>";
  // An empty number or digest leaves its element out altogether, as a rejection such as 297 needs,
  // having no protocol number.
  if (!nprot.empty()) s += "<nProt>" + nprot + "</nProt>";
  if (!digval.empty()) s += "<digVal>" + digval + "</digVal>";
  return s + "<cStat>" + code + "</cStat><xMotivo>" + Escape(motivo) +
         "</xMotivo></infProt></protNFe>";
}

std::string Autorizacao(xmlNodePtr envi) {
  xmlNodePtr nfe = Child(envi, "NFe");
  xmlNodePtr inf = nfe ? Child(nfe, "infNFe") : nullptr;
  std::string key = Attr(inf, "Id");
  if (key.rfind("NFe", 0) == 0) key = key.substr(3);
  std::string tpamb = Text(Find(inf, "tpAmb"));
  if (tpamb.empty()) tpamb = "2";
  // A key starts with the two-digit state code, so "3524..." gives "35"; a key shorter than two
  // characters falls back to "35".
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
    std::string err = g_checker->Validate(lot, "enviNFe_v4.00.xsd");
    if (!err.empty()) {
      CheckFailure("schema enviNFe: " + err);
      std::string col = "1";
      return RetEnviNFe(tpamb, cuf, "225",
                        Reason("225") + " [lineNumber: 1; columnNumber: " + col + "; " + err + "]",
                        "");
    }
    // A schema failure above rejects the whole lot and carries no protNFe. From here on the lot
    // counts as processed (104) and the rejection, here 297, sits in the note's protocol.
    err = Checker::VerifySignature(own.get());
    if (!err.empty()) {
      CheckFailure("signature NFe " + key + ": " + err);
      return RetEnviNFe(tpamb, cuf, "104", Reason("104"),
                        ProtNFe(tpamb, key, digval, "297", "", Reason("297")));
    }
  }

  if (g_checks && g_rules) {
    // Like the failures above, a broken rule returns before the key is stored, so a corrected note
    // may reuse the key.
    if (auto r = g_regras.Julgar(nfe, std::time(nullptr))) {
      CheckFailure("rule " + r->cstat + " NFe " + key + ": " + r->detalhe);
      return RetEnviNFe(tpamb, cuf, "104", Reason("104"),
                        ProtNFe(tpamb, key, digval, r->cstat, "", RuleReason(*r)));
    }
  }

  std::string code = Setting("autorizacao", "100");
  // Returns before the duplicate lookup, so this rejection stores no key and issues no receipt.
  if (code == "225")
    return RetEnviNFe(tpamb, cuf, "225", SchemaMessage(nfe_text, Setting("campo", "NCM")), "");

  // A lot without indSinc counts as synchronous. "async" is a mode and not a status, so the next
  // line swaps it for a real code; a lot that asks for indSinc 0 under "100" keeps "100".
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
  // A duplicate key keeps its 204; the search for another key under the same number is for the
  // remaining codes.
  if (code != "204" && g_rules) {
    if (auto outra = g_regras.OutraChaveNoNumero(nfe)) {
      code = "539";
      motivo = Reason("539");
      // The 539 text marks its blanks with runs of nines: 44 for the other key, 15 for its
      // receipt. The longer run must be replaced first, because a search for 15 nines would also
      // match inside the 44.
      for (auto [from, to] : {std::pair<std::string, std::string>{std::string(44, '9'), outra->chave},
                              {std::string(15, '9'), outra->nrec}})
        if (auto p = motivo.find(from); p != std::string::npos) motivo.replace(p, from.size(), to);
    }
  }
  // A denied note gets a protocol number too, but the branches below do not hold its key. Other
  // codes leave nprot empty.
  if (Authorizes(code) || Denies(code)) nprot = NextNumber(cuf);
  if (Authorizes(code)) {
    g_regras.Registrar(nfe, NextNumber(cuf));
    std::lock_guard lock(g_state.mu);
    g_state.authorized[key] = {code, nprot, digval, tpamb};
  } else if (code == "204") {
    // Answered as asked: this very document is the one held.
    const std::string held = NextNumber(cuf);
    std::lock_guard lock(g_state.mu);
    // The count test keeps the original entry, with its number and digest, when the 204 came from
    // the lookup. It stores one only when the scenario asked for 204 on a new key.
    if (!g_state.authorized.count(key)) g_state.authorized[key] = {"100", held, digval, tpamb};
  }
  std::string prot = ProtNFe(tpamb, key, digval, code, nprot, motivo);
  if (!async) return RetEnviNFe(tpamb, cuf, "104", Reason("104"), prot);

  std::string nrec = NextNumber(cuf);
  int polls = std::stoi(Setting("polls", "1"));
  {
    std::lock_guard lock(g_state.mu);
    // The outcome is settled here; the receipt merely delays it. With polls at 1, the first query
    // answers 105 and the second 104 with this protocol.
    g_state.receipts[nrec] = {polls, prot, tpamb, cuf};
  }
  return RetEnviNFe(tpamb, cuf, "103", Reason("103"),
                    "<infRec><nRec>" + nrec + "</nRec><tMed>1</tMed></infRec>");
}

// An unknown receipt keeps the initial 106. A finished one is not erased, so repeated queries give
// the same protocol again.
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

}  // namespace korvana::fake_sefaz
