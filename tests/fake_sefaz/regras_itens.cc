// The items' codes and ICMS: GTINs, NCM, CEST under tax substitution, the
// ICMS value against base x rate, and CST / CSOSN against the tax regime.
#include <string>

#include "tests/fake_sefaz/decimal_exato.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

// The first item for which `f` gives a detail.
template <typename F>
std::optional<Quebra> PrimeiroItem(const Nota& n, F f) {
  // An empty detail means the item passes. The search stops at the first item that fails, and the
  // answer carries that item's own nItem attribute, not its position.
  for (xmlNodePtr det : n.dets)
    if (std::string d = f(det); !d.empty()) return Quebrou(d, Attr(det, "nItem"));
  return std::nullopt;
}

std::optional<Quebra> Gtin(const Nota& n, const char* campo) {
  return PrimeiroItem(n, [campo](xmlNodePtr det) {
    const std::string g = At(det, {"prod", campo});
    // The whole || chain is the condition of the ?:, so an absent code and the literal "SEM GTIN"
    // pass before GtinValido sees them.
    return g.empty() || g == "SEM GTIN" || GtinValido(g) ? "" : std::string(campo) + " " + g;
  });
}

// Tax substitution that needs a CEST: CST 60 and CSOSN 500 (ICMS withheld
// before), or the other ST codes when the item carries ST ICMS.
bool ExigeCest(xmlNodePtr det) {
  xmlNodePtr icms = IcmsDoItem(det);
  if (Is(icms, "ICMSPart")) return false;
  const std::string cst = CstDoItem(det);
  if (Em(cst, {"60", "500"})) return true;
  // The presence of vICMSST counts, not its value: CST 10 with a vICMSST of 0.00 still needs a
  // CEST, while CST 10 without the element does not.
  return Em(cst, {"10", "30", "70", "90", "201", "202", "203", "900"}) && Child(icms, "vICMSST");
}

}  // namespace

// Built on the first call and shared from then on. JulgarTabela stops at the first broken entry,
// so moving an entry changes which code a document with several errors receives.
const std::vector<Regra>& RegrasDosItens() {
  static const std::vector<Regra> kRegras = {
      {"611", [](const Nota& n) { return Gtin(n, "cEAN"); }},
      {"612", [](const Nota& n) { return Gtin(n, "cEANTrib"); }},
      {"777",
       [](const Nota& n) {
         return PrimeiroItem(n, [](xmlNodePtr det) {
           const std::string ncm = At(det, {"prod", "NCM"});
           // An item without NCM has an empty text here and is rejected; "00" is the one short
           // form accepted.
           return (ncm.size() == 8 && SoDigitos(ncm)) || ncm == "00" ? "" : "NCM " + ncm;
         });
       }},
      {"806",
       [](const Nota& n) {
         return PrimeiroItem(n, [](xmlNodePtr det) {
           return ExigeCest(det) && !Child(Child(det, "prod"), "CEST")
                      ? "ST code " + CstDoItem(det) + " without CEST"
                      : std::string();
         });
       }},
      {"528",
       [](const Nota& n) -> std::optional<Quebra> {
         if (n.Ide("finNFe") != "1") return std::nullopt;
         return PrimeiroItem(n, [](xmlNodePtr det) {
           xmlNodePtr icms = IcmsDoItem(det);
           // Items with a CSOSN have no CST element, so they leave here, as do the CST codes not
           // listed.
           if (!Em(At(icms, {"CST"}), {"00", "10", "20", "70"})) return std::string();
           const Int esperado = PercentOf(At(icms, {"vBC"}), At(icms, {"pICMS"}));
           const Int v = Cents(At(icms, {"vICMS"}));
           // One cent either way is tolerated for rounding: with 18.00 expected, 17.99 and 18.01
           // pass and 18.02 is rejected.
           return Abs(v - esperado) > 1 ? "vICMS " + Money(v) + ", vBC x pICMS " + Money(esperado)
                                        : std::string();
         });
       }},
      {"590",
       [](const Nota& n) -> std::optional<Quebra> {
         // The test is for a CST element inside the ICMS group, so an item that carries a CSOSN
         // passes. Together with rule 591 this covers CRT 1, 2 and 3; another CRT is judged by
         // neither.
         if (n.crt != "1") return std::nullopt;
         return PrimeiroItem(n, [](xmlNodePtr det) {
           const std::string cst = At(IcmsDoItem(det), {"CST"});
           return cst.empty() ? "" : "CST " + cst + " with CRT 1";
         });
       }},
      {"591",
       [](const Nota& n) -> std::optional<Quebra> {
         if (!Em(n.crt, {"2", "3"})) return std::nullopt;
         return PrimeiroItem(n, [&n](xmlNodePtr det) {
           const std::string csosn = At(IcmsDoItem(det), {"CSOSN"});
           return csosn.empty() ? "" : "CSOSN " + csosn + " with CRT " + n.crt;
         });
       }},
  };
  return kRegras;
}

}  // namespace korvana::fake_sefaz
