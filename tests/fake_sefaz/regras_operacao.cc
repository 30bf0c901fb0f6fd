// The operation: contingency fields against tpEmis, CFOPs against the
// destination and the direction, and the recipient's IE indicator against
// the final-consumer flag, its IE and the interstate ICMS group.
#include <string>

#include "tests/fake_sefaz/decimal_exato.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

// The first item whose CFOP starts with one of `inicios` when `quando`.
std::optional<Quebra> CfopComInicio(const Nota& n, const std::string& inicios, bool quando,
                                    const std::string& porque) {
  if (!quando) return std::nullopt;
  for (xmlNodePtr det : n.dets) {
    const std::string cfop = CfopDoItem(det);
    // `inicios` is a set of first digits, not a prefix: "15" means 1 or 5. An item without CFOP is
    // skipped, which also keeps an empty string from being indexed for its first digit.
    if (!cfop.empty() && inicios.find(cfop[0]) != std::string::npos)
      return Quebrou("CFOP " + cfop + " with " + porque, Attr(det, "nItem"));
  }
  return std::nullopt;
}

// An item exempt, immune or not taxed by ICMS.
bool ItemSemIcms(xmlNodePtr det) { return Em(CstDoItem(det), {"40", "41", "103", "300", "400"}); }

bool ItemComSt(xmlNodePtr det) {
  xmlNodePtr icms = IcmsDoItem(det);
  // vICMSST must be above zero, while vICMSSTRet counts by its presence alone. This differs from
  // the CEST rule, where a vICMSST of zero is enough.
  return Cents(At(icms, {"vICMSST"})) > 0 || Child(icms, "vICMSSTRet");
}

}  // namespace

// Kept in order of priority, like the other groups: a document that breaks both 733 and 518 is
// answered with 733.
const std::vector<Regra>& RegrasDaOperacao() {
  static const std::vector<Regra> kRegras = {
      {"556",
       [](const Nota& n) -> std::optional<Quebra> {
         // One of the two fields is enough to break this rule, whereas 557 asks for both. Since
         // they split on tpEmis, a document can break only one of them.
         if (n.Ide("tpEmis") != "1" || (!Child(n.ide, "dhCont") && !Child(n.ide, "xJust")))
           return std::nullopt;
         return Quebrou("dhCont/xJust with tpEmis 1");
       }},
      {"557",
       [](const Nota& n) -> std::optional<Quebra> {
         if (n.Ide("tpEmis") == "1" || (Child(n.ide, "dhCont") && Child(n.ide, "xJust")))
           return std::nullopt;
         return Quebrou("tpEmis " + n.Ide("tpEmis") + " without dhCont/xJust");
       }},
      {"733",
       [](const Nota& n) {
         // With idDest 2, a CFOP such as 5102 starts with a 5 and is rejected here. With idDest 3,
         // this rule and 732 both apply, which leaves no room for CFOPs starting with 1, 2, 5 or
         // 6.
         return CfopComInicio(n, "15", n.Ide("idDest") != "1", "idDest " + n.Ide("idDest"));
       }},
      {"732",
       [](const Nota& n) {
         return CfopComInicio(n, "26", n.Ide("idDest") != "2", "idDest " + n.Ide("idDest"));
       }},
      {"518",
       [](const Nota& n) { return CfopComInicio(n, "123", n.Ide("tpNF") == "1", "tpNF 1"); }},
      {"696",
       [](const Nota& n) -> std::optional<Quebra> {
         // All the conditions must hold together for a rejection; an NFC-e, an entry (tpNF other
         // than 1) or a foreign destination (idDest 3) is let through.
         if (n.Nfce() || At(n.dest, {"indIEDest"}) != "9" || n.Ide("indFinal") != "0" ||
             n.Ide("tpNF") != "1" || n.Ide("idDest") == "3")
           return std::nullopt;
         return Quebrou("indIEDest 9 with indFinal 0");
       }},
      {"694",
       [](const Nota& n) -> std::optional<Quebra> {
         if (n.Ide("idDest") != "2" || n.Ide("indFinal") != "1" ||
             At(n.dest, {"indIEDest"}) != "9" || n.Ide("tpNF") != "1" || n.Ide("finNFe") != "1" ||
             n.crt == "1")
           return std::nullopt;
         for (xmlNodePtr det : n.dets) {
           // An exempt item or one with a listed CFOP is passed over with continue, not return,
           // because a later item may still need the group.
           if (ItemSemIcms(det) || Em(CfopDoItem(det), {"6552", "6922", "6929"})) continue;
           if (!Child(Child(det, "imposto"), "ICMSUFDest"))
             return Quebrou("interstate sale to a consumer without ICMSUFDest", Attr(det, "nItem"));
         }
         return std::nullopt;
       }},
      {"232",
       [](const Nota& n) -> std::optional<Quebra> {
         // At reads the text, so an IE element that is present but empty counts as missing.
         if (At(n.dest, {"indIEDest"}) != "1" || !At(n.dest, {"IE"}).empty()) return std::nullopt;
         return Quebrou("indIEDest 1 without IE");
       }},
      {"791",
       [](const Nota& n) -> std::optional<Quebra> {
         // Child tests for the element, so here even an empty IE breaks the rule, unlike in 232.
         if (At(n.dest, {"indIEDest"}) != "2" || !Child(n.dest, "IE")) return std::nullopt;
         return Quebrou("indIEDest 2 with IE");
       }},
      {"805",
       [](const Nota& n) -> std::optional<Quebra> {
         const std::string uf = At(n.dest, {"enderDest", "UF"});
         if (At(n.dest, {"indIEDest"}) != "2" || !Em(n.Ide("idDest"), {"1", "2"}) ||
             !Em(uf, {"AL", "AM", "BA", "CE", "DF", "ES", "GO", "MG", "MS", "MT", "PB", "PE", "RJ",
                      "RN", "RS", "SE", "SP"}))
           return std::nullopt;
         // Starting from !n.dets.empty() keeps a document without items from counting as wholly
         // exempt.
         bool st = false, so_sem_icms = !n.dets.empty();
         for (xmlNodePtr det : n.dets) {
           st = st || ItemComSt(det);
           so_sem_icms = so_sem_icms && ItemSemIcms(det);
         }
         // One item with ST excuses the document, but exemption does so only when it covers every
         // item. Items with CST 40 and 00 and no ST are rejected; add one with a vICMSST of 5.00
         // and the document passes.
         if (st || so_sem_icms) return std::nullopt;
         return Quebrou("exempt contributor in " + uf);
       }},
  };
  return kRegras;
}

}  // namespace korvana::fake_sefaz
