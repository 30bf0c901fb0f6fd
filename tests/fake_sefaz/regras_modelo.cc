// What each model allows: the NFC-e's fixed fields, items, CFOPs and
// payments; the NF-e's DANFE format and recipient in homologation; and the
// numbering of items and of the key's code.
#include <string>

#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

// Rules 373 and 598 compare these texts whole and exactly, so a difference in case, spacing or
// accents is a rejection. The item's text begins with "NOTA FISCAL", the recipient's with "NF-E";
// they are not interchangeable.
const char kTextoHomologacaoItem[] =
    "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
const char kTextoHomologacaoDest[] = "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// This list and CfopDeSt serve two purposes: together they bound the CFOPs rule 725 accepts, and
// separately they are matched to the tax codes in CfopDoCodigo. A CFOP added here therefore
// changes rules 725, 382 and 386 at once.
bool CfopDeVenda(const std::string& cfop) {
  return Em(cfop, {"5101", "5102", "5103", "5104", "5115"});
}
bool CfopDeSt(const std::string& cfop) { return Em(cfop, {"5405", "5656", "5667"}); }

// The first item of an NFC-e whose CST (`csosn` false) or CSOSN is not
// allowed with its CFOP.
std::optional<Quebra> CfopDoCodigo(const Nota& n, bool csosn) {
  if (!n.Nfce()) return std::nullopt;
  for (xmlNodePtr det : n.dets) {
    xmlNodePtr icms = IcmsDoItem(det);
    // An item that uses the other kind of code gives an empty `codigo`, which is in neither group
    // below and passes. Rules 382 and 386 can thus both run over the same items.
    const std::string codigo = At(icms, {csosn ? "CSOSN" : "CST"}), cfop = CfopDoItem(det);
    const bool venda = csosn ? Em(codigo, {"102", "103", "300", "400"})
                             : Em(codigo, {"00", "20", "40", "41", "90"});
    const bool st = codigo == (csosn ? "500" : "60");
    // Codes outside both groups are not judged. CST 00 with 5102 and CST 60 with 5405 pass; CST 60
    // with 5102 breaks the rule, and so does CST 00 with 5405.
    if ((venda && !CfopDeVenda(cfop)) || (st && !CfopDeSt(cfop)))
      return Quebrou((csosn ? "CSOSN " : "CST ") + codigo + " with CFOP " + cfop,
                     Attr(det, "nItem"));
  }
  return std::nullopt;
}

// The condition and the detail are worked out by the caller before the model is looked at, so they
// are also evaluated for an NF-e and must not depend on the document being an NFC-e.
std::optional<Quebra> NfceCom(const Nota& n, bool quebra, const std::string& detalhe) {
  if (n.Nfce() && quebra) return Quebrou(detalhe);
  return std::nullopt;
}

// The first item for which `f` gives a detail.
template <typename F>
std::optional<Quebra> NumItem(const Nota& n, F f) {
  // As in the item rules, an empty detail means the item passes and the first failing item ends
  // the search.
  for (xmlNodePtr det : n.dets)
    if (std::string d = f(det); !d.empty()) return Quebrou(d, Attr(det, "nItem"));
  return std::nullopt;
}

bool CodigoFraco(const std::string& cnf, const std::string& nnf) {
  // Compared as numbers, so leading zeros do not hide a match: cNF 00001234 equals nNF 1234.
  // SoDigitos has to come first, because std::stoull throws on an empty or non-numeric text.
  if (SoDigitos(cnf) && SoDigitos(nnf) && std::stoull(cnf) == std::stoull(nnf)) return true;
  for (char d = '0'; d <= '9'; ++d)
    if (cnf == std::string(8, d)) return true;
  // Seventeen digits hold the ten runs of eight that count upwards and wrap after 9: i = 3 gives
  // 34567890 and i = 9 gives 90123456, which ends on the last character.
  const std::string sequencia = "01234567890123456";
  for (size_t i = 0; i < 10; ++i)
    if (cnf == sequencia.substr(i, 8)) return true;
  return false;
}

}  // namespace

// The order of entries is the order of answers. Each entry tests the model itself, through NfceCom
// or Nfce(), except 897 and 927, which apply to both models.
const std::vector<Regra>& RegrasDoModelo() {
  static const std::vector<Regra> kRegras = {
      {"705", [](const Nota& n) { return NfceCom(n, Child(n.ide, "dhSaiEnt"), "dhSaiEnt"); }},
      {"706", [](const Nota& n) { return NfceCom(n, n.Ide("tpNF") == "0", "tpNF 0"); }},
      {"707",
       [](const Nota& n) {
         return NfceCom(n, n.Ide("idDest") != "1", "idDest " + n.Ide("idDest"));
       }},
      {"709",
       [](const Nota& n) {
         return NfceCom(n, !Em(n.Ide("tpImp"), {"4", "5"}), "tpImp " + n.Ide("tpImp"));
       }},
      {"715",
       [](const Nota& n) {
         return NfceCom(n, n.Ide("finNFe") != "1", "finNFe " + n.Ide("finNFe"));
       }},
      {"716",
       [](const Nota& n) {
         return NfceCom(n, n.Ide("indFinal") != "1", "indFinal " + n.Ide("indFinal"));
       }},
      {"717",
       [](const Nota& n) {
         // The value 4 accepted here also lifts rules 753 and 754 below, so a change to one of the
         // three should be weighed against the others.
         return NfceCom(n, !Em(n.Ide("indPres"), {"1", "4"}), "indPres " + n.Ide("indPres"));
       }},
      {"729", [](const Nota& n) { return NfceCom(n, Child(n.dest, "IE"), "dest/IE"); }},
      {"789",
       [](const Nota& n) {
         const std::string ind = At(n.dest, {"indIEDest"});
         // The indicator is optional: when it is absent the text is empty and the rule passes.
         return NfceCom(n, !ind.empty() && ind != "9", "indIEDest " + ind);
       }},
      {"742",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!n.Nfce()) return std::nullopt;
         return NumItem(n, [](xmlNodePtr det) {
           // The group alone breaks the rule, whatever values it holds.
           return Child(Child(det, "imposto"), "IPI") ? std::string("IPI group") : "";
         });
       }},
      {"753",
       [](const Nota& n) {
         // Unless indPres is 4, modFrete must be exactly 9, so an absent modFrete is rejected too.
         const std::string mod_frete = At(n.transp, {"modFrete"});
         return NfceCom(n, n.Ide("indPres") != "4" && mod_frete != "9", "modFrete " + mod_frete);
       }},
      {"754",
       [](const Nota& n) {
         return NfceCom(n, n.Ide("indPres") != "4" && Child(n.transp, "transporta"), "transporta");
       }},
      {"774",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!n.Nfce()) return std::nullopt;
         return NumItem(n, [](xmlNodePtr det) {
           const std::string ind = At(det, {"prod", "indTot"});
           return ind != "1" ? "indTot " + ind : "";
         });
       }},
      {"725",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!n.Nfce()) return std::nullopt;
         return NumItem(n, [](xmlNodePtr det) {
           const std::string cfop = CfopDoItem(det);
           // 5933 passes here but is in neither CFOP list, so rule 382 or 386 still answers when
           // the item also carries one of the tax codes they judge.
           return CfopDeVenda(cfop) || CfopDeSt(cfop) || cfop == "5933" ? "" : "CFOP " + cfop;
         });
       }},
      {"382", [](const Nota& n) { return CfopDoCodigo(n, false); }},
      {"386", [](const Nota& n) { return CfopDoCodigo(n, true); }},
      {"391",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!n.Nfce()) return std::nullopt;
         // Every payment is looked at, so one card payment among several is enough to break the
         // rule. Only the presence of the card group is required, not its content.
         for (xmlNodePtr p : Children(n.pag, "detPag"))
           if (Em(At(p, {"tPag"}), {"03", "04"}) && !Child(p, "card"))
             return Quebrou("tPag " + At(p, {"tPag"}) + " without card");
         return std::nullopt;
       }},
      {"899",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!n.Nfce()) return std::nullopt;
         for (xmlNodePtr p : Children(n.pag, "detPag"))
           if (At(p, {"tPag"}) == "90") return Quebrou("tPag 90");
         return std::nullopt;
       }},
      {"373",
       [](const Nota& n) -> std::optional<Quebra> {
         // The test for an empty list protects front() below, which is undefined on an empty
         // vector. Only the first item must carry the text; later ones keep their own
         // descriptions.
         if (!n.Nfce() || n.tp_amb != "2" || n.dets.empty()) return std::nullopt;
         const std::string x = At(n.dets.front(), {"prod", "xProd"});
         if (x == kTextoHomologacaoItem) return std::nullopt;
         return Quebrou("xProd " + x);
       }},
      {"897",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!CodigoFraco(n.Ide("cNF"), n.Ide("nNF"))) return std::nullopt;
         return Quebrou("cNF " + n.Ide("cNF") + " with nNF " + n.Ide("nNF"));
       }},
      {"927",
       [](const Nota& n) -> std::optional<Quebra> {
         // Items must be numbered 1, 2, 3 ... in document order without gaps. The comparison is by
         // text, so "01" for the first item is rejected.
         for (size_t i = 0; i < n.dets.size(); ++i)
           if (Attr(n.dets[i], "nItem") != std::to_string(i + 1))
             return Quebrou("item " + std::to_string(i + 1) + " numbered " +
                            Attr(n.dets[i], "nItem"));
         return std::nullopt;
       }},
      {"598",
       [](const Nota& n) -> std::optional<Quebra> {
         // A document without a recipient has no name to compare and passes.
         if (n.Nfce() || n.tp_amb != "2" || !n.dest) return std::nullopt;
         const std::string x = At(n.dest, {"xNome"});
         if (x == kTextoHomologacaoDest) return std::nullopt;
         return Quebrou("dest/xNome " + x);
       }},
      {"710",
       [](const Nota& n) -> std::optional<Quebra> {
         if (n.Nfce() || Em(n.Ide("tpImp"), {"0", "1", "2", "3"})) return std::nullopt;
         return Quebrou("tpImp " + n.Ide("tpImp"));
       }},
      {"393",
       [](const Nota& n) -> std::optional<Quebra> {
         // infNFeSupl is looked up under the NFe element itself, as a sibling of infNFe, hence
         // n.nfe and not n.inf.
         if (n.Nfce() || !Child(n.nfe, "infNFeSupl")) return std::nullopt;
         return Quebrou("infNFeSupl in an NF-e");
       }},
  };
  return kRegras;
}

}  // namespace korvana::fake_sefaz
