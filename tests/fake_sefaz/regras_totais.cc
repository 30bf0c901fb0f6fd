// Totals against the items' sums, payments against vNF (NF-e and NFC-e),
// card and "other" payment details, and the tax reform's test-year rates and
// CBS total.
#include <string>

#include "tests/fake_sefaz/decimal_exato.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"

namespace korvana::fake_sefaz {

namespace {

// ICMSTot/`total` against the sum over the items of what `valor` gives.
template <typename F>
std::optional<Quebra> Somatorio(const Nota& n, const char* total, F valor) {
  // The comparison is exact, with no tolerance: items of 9.00 and 3.25 need a total of 12.25, and
  // 12.26 breaks the rule. nullopt means the rule holds.
  Int soma = 0;
  for (xmlNodePtr det : n.dets) soma += valor(det);
  const Int t = Cents(At(n.icms_tot, {total}));
  if (t == soma) return std::nullopt;
  return Quebrou(std::string(total) + " " + Money(t) + ", items " + Money(soma));
}

// Works for fields that have the same name in the item's prod and in ICMSTot.
std::optional<Quebra> SomaDoProduto(const Nota& n, const char* campo) {
  return Somatorio(n, campo, [campo](xmlNodePtr det) { return Cents(At(det, {"prod", campo})); });
}

// Takes two names because they can differ: the total vST is the sum of the items' vICMSST.
std::optional<Quebra> SomaDoIcms(const Nota& n, const char* total, const char* campo) {
  return Somatorio(n, total,
                   [campo](xmlNodePtr det) { return Cents(At(IcmsDoItem(det), {campo})); });
}

// PIS or COFINS of the items without ISSQN.
std::optional<Quebra> SomaDaContribuicao(const Nota& n, const char* total, const char* grupo) {
  // The explicit return type is needed because one branch returns a plain 0 and the other an Int.
  return Somatorio(n, total, [grupo, total](xmlNodePtr det) -> Int {
    xmlNodePtr imposto = Child(det, "imposto");
    if (Child(imposto, "ISSQN")) return 0;
    // The value sits in a child of the group whose name varies with the tax situation, so the
    // first element is taken whatever it is called. The item's field has the same name as the
    // total.
    return Cents(At(FirstElement(Child(imposto, grupo)), {total}));
  });
}

// What rules 865, 866 and 869 share: the sum of the vPag values, and whether there is a payment of
// type 90.
struct Pagamentos {
  Int soma = 0;
  bool sem_pagamento = false;
};
Pagamentos Pagos(const Nota& n) {
  Pagamentos p;
  for (xmlNodePtr d : Children(n.pag, "detPag")) {
    p.soma += Cents(At(d, {"vPag"}));
    // Once set it stays set, so one detPag of type 90 among several is enough.
    p.sem_pagamento = p.sem_pagamento || At(d, {"tPag"}) == "90";
  }
  return p;
}

// The year of dhEmi, 0 when unreadable.
int AnoDeEmissao(const Nota& n) {
  const std::string dh = n.Ide("dhEmi");
  // The length and digit tests keep std::stoi from throwing. The 0 matches none of the years that
  // rules 1036 and 1037 test, so an unreadable date makes them pass.
  return dh.size() >= 4 && SoDigitos(dh.substr(0, 4)) ? std::stoi(dh.substr(0, 4)) : 0;
}

// The first item with an IBS/CBS rate (`grupo`/`campo` of gIBSCBS) other
// than `previsto` (in ten-thousandths of a percent), outside regular taxation.
std::optional<Quebra> Aliquota(const Nota& n, const char* grupo, const char* campo, Int previsto) {
  for (xmlNodePtr det : n.dets) {
    xmlNodePtr g = Child(Child(Child(Child(det, "imposto"), "IBSCBS"), "gIBSCBS"), grupo);
    // An item without the group, or with gTribRegular, is skipped and not counted as a broken
    // rule.
    if (!g || Child(Child(Child(Child(det, "imposto"), "IBSCBS"), "gIBSCBS"), "gTribRegular"))
      continue;
    const std::string p = At(g, {campo});
    // Compared as a number with four decimals, not as text, so "0.05" and "0.0500" both match 500.
    if (Rounded(ParseDecimal(p), 4) != previsto)
      return Quebrou(std::string(campo) + " " + p, Attr(det, "nItem"));
  }
  return std::nullopt;
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the reference stays
// valid. Each entry pairs a status code with a check that returns nullopt when the document passes
// or the rule does not concern it.
const std::vector<Regra>& RegrasDosTotais() {
  static const std::vector<Regra> kRegras = {
      {"532", [](const Nota& n) { return SomaDoIcms(n, "vICMS", "vICMS"); }},
      {"533", [](const Nota& n) { return SomaDoIcms(n, "vBCST", "vBCST"); }},
      {"534", [](const Nota& n) { return SomaDoIcms(n, "vST", "vICMSST"); }},
      {"535", [](const Nota& n) { return SomaDoProduto(n, "vFrete"); }},
      {"536", [](const Nota& n) { return SomaDoProduto(n, "vSeg"); }},
      {"537", [](const Nota& n) { return SomaDoProduto(n, "vDesc"); }},
      {"538",
       [](const Nota& n) {
         // The value is nested under imposto/IPI/IPITrib and not in prod, so SomaDoProduto cannot
         // read it.
         return Somatorio(n, "vIPI", [](xmlNodePtr det) {
           return Cents(At(Child(Child(det, "imposto"), "IPI"), {"IPITrib", "vIPI"}));
         });
       }},
      {"602", [](const Nota& n) { return SomaDaContribuicao(n, "vPIS", "PIS"); }},
      {"603", [](const Nota& n) { return SomaDaContribuicao(n, "vCOFINS", "COFINS"); }},
      {"604", [](const Nota& n) { return SomaDoProduto(n, "vOutro"); }},
      {"685",
       [](const Nota& n) -> std::optional<Quebra> {
         // Without the total in ICMSTot there is nothing to compare, even if items carry a
         // vTotTrib.
         if (!Child(n.icms_tot, "vTotTrib")) return std::nullopt;
         return Somatorio(n, "vTotTrib", [](xmlNodePtr det) {
           return Cents(At(det, {"imposto", "vTotTrib"}));
         });
       }},
      {"865",
       [](const Nota& n) -> std::optional<Quebra> {
         const Pagamentos p = Pagos(n);
         const Int vnf = Cents(At(n.icms_tot, {"vNF"}));
         // Only underpayment breaks this rule: for a vNF of 12.25, payments of 12.00 fail and
         // 12.25 or 15.00 pass. A type 90 payment or a finNFe of 3 or 4 exempts the document.
         if (p.soma >= vnf || p.sem_pagamento || Em(n.Ide("finNFe"), {"3", "4"}))
           return std::nullopt;
         return Quebrou("payments " + Money(p.soma) + ", vNF " + Money(vnf));
       }},
      {"866",
       [](const Nota& n) -> std::optional<Quebra> {
         const Pagamentos p = Pagos(n);
         // Only the presence of vTroco counts here; its amount is left to 869.
         if (p.soma <= Cents(At(n.icms_tot, {"vNF"})) || Child(n.pag, "vTroco"))
           return std::nullopt;
         return Quebrou("payments " + Money(p.soma) + " above vNF without vTroco");
       }},
      {"869",
       [](const Nota& n) -> std::optional<Quebra> {
         const Pagamentos p = Pagos(n);
         const Int vnf = Cents(At(n.icms_tot, {"vNF"}));
         // Without vTroco an excess falls to 866, and payments below vNF fall to 865. What remains
         // must match exactly: 15.00 paid for 12.25 needs a vTroco of 2.75.
         if (!Child(n.pag, "vTroco") || p.soma < vnf) return std::nullopt;
         const Int troco = Cents(At(n.pag, {"vTroco"}));
         if (troco == p.soma - vnf) return std::nullopt;
         return Quebrou("vTroco " + Money(troco) + ", payments - vNF " + Money(p.soma - vnf));
       }},
      {"392",
       [](const Nota& n) -> std::optional<Quebra> {
         for (xmlNodePtr d : Children(n.pag, "detPag")) {
           xmlNodePtr card = Child(d, "card");
           // Both CNPJ and cAut are required, and only when tpIntegra is 1. The first payment that
           // lacks one ends the check.
           if (At(card, {"tpIntegra"}) == "1" && (!Child(card, "CNPJ") || !Child(card, "cAut")))
             return Quebrou("integrated card payment without CNPJ / cAut");
         }
         return std::nullopt;
       }},
      {"441",
       [](const Nota& n) -> std::optional<Quebra> {
         for (xmlNodePtr d : Children(n.pag, "detPag"))
           if (At(d, {"tPag"}) == "99" && At(d, {"xPag"}).empty())
             return Quebrou("tPag 99 without xPag");
         return std::nullopt;
       }},
      {"1036",
       [](const Nota& n) -> std::optional<Quebra> {
         const int ano = AnoDeEmissao(n);
         // Expected rates by year of issue: 0 in 2025 and 2026, 500 (0.05%) in 2027 and 2028.
         // Other years are not checked.
         if (ano == 2025 || ano == 2026) return Aliquota(n, "gIBSMun", "pIBSMun", 0);
         if (ano == 2027 || ano == 2028) return Aliquota(n, "gIBSMun", "pIBSMun", 500);
         return std::nullopt;
       }},
      {"1037",
       [](const Nota& n) -> std::optional<Quebra> {
         const int ano = AnoDeEmissao(n);
         // Sales within the Manaus free-trade zone and the free-trade areas.
         if (Em(At(n.emit, {"enderEmit", "UF"}), {"AM", "AC", "AP", "RO", "RR"}))
           return std::nullopt;
         // 9000 is 0.9%. Only 2025 and 2026 are checked.
         if (ano == 2025 || ano == 2026) return Aliquota(n, "gCBS", "pCBS", 9000);
         return std::nullopt;
       }},
      {"1091",
       [](const Nota& n) -> std::optional<Quebra> {
         xmlNodePtr tot = Child(n.total, "IBSCBSTot");
         // A document without the IBS/CBS totals is not judged, whatever its items carry.
         if (!tot) return std::nullopt;
         Int soma = 0;
         for (xmlNodePtr det : n.dets)
           soma += Cents(At(det, {"imposto", "IBSCBS", "gIBSCBS", "gCBS", "vCBS"}));
         // Exact comparison, as in Somatorio; it is written out here because this total is under
         // IBSCBSTot and not in ICMSTot.
         const Int t = Cents(At(tot, {"gCBS", "vCBS"}));
         if (t == soma) return std::nullopt;
         return Quebrou("vCBS " + Money(t) + ", items " + Money(soma));
       }},
  };
  return kRegras;
}

}  // namespace korvana::fake_sefaz
