/*
 * Answers the note query from the keys that authorization stored, or from a status fixed by the
 * scenario, and the service status from the scenario alone. A protNFe is attached only when the
 * resulting code authorizes the note.
 */
#include "tests/fake_sefaz/consultas.h"

#include "tests/fake_sefaz/autorizacao.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/soap.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

bool Consulta(xmlNodePtr cons, std::string* out) {
  std::string key = Text(Child(cons, "chNFe")), tpamb = Text(Child(cons, "tpAmb"));
  std::string cuf = key.size() >= 2 ? key.substr(0, 2) : "35";
  std::string mode = Setting("consulta", "auto");
  if (mode == "none") return false;
  std::string code = mode, nprot, digval;
  {
    std::lock_guard lock(g_state.mu);
    auto it = g_state.authorized.find(key);
    // Only "auto" lets the held entry decide the code; other modes are themselves the code. The
    // entry's number and digest are copied in either case, so a fixed "100" on a held key still
    // shows its real protocol.
    if (mode == "auto") code = it != g_state.authorized.end() ? it->second.cstat : "217";
    if (it != g_state.authorized.end()) {
      nprot = it->second.nprot;
      digval = it->second.digval;
    }
  }
  std::string prot;
  if (Authorizes(code)) {
    // Reached when the scenario says authorized but the key is not held. The number is new on
    // every such query, and the digest stays empty, so ProtNFe omits digVal unless the next line
    // sets one.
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

std::string StatusServico(xmlNodePtr cons) {
  std::string tpamb = Text(Child(cons, "tpAmb")), cuf = Text(Child(cons, "cUF"));
  std::string code = Setting("status", "107");
  std::string motivo = code == "107" ? "Serviço em Operação" : Reason(code);
  return "<retConsStatServ xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" + tpamb +
         "</tpAmb><verAplic>" + kVerAplic + "</verAplic><cStat>" + code + "</cStat><xMotivo>" +
         Escape(motivo) + "</xMotivo><cUF>" + cuf + "</cUF><dhRecbto>" + Now() +
         "</dhRecbto><tMed>1</tMed></retConsStatServ>";
}

}  // namespace korvana::fake_sefaz
