// The tax groups of an item's imposto element: ICMS (by CST or CSOSN), IPI,
// PIS and COFINS (by CST), ICMSUFDest (DIFAL) and IBSCBS (by cClassTrib).
#include <set>
#include <string>

#include "toolkit/serializer_grupos.h"

namespace nfe::serializacao {
namespace {

// The CST picks the ending of the element's name: Aliq, Qtde, NT or Outr. The four sets share no
// code, so the order of the tests in WritePisCofins does not affect the choice, and a code in none
// of them is refused.
const std::set<std::string> kPisCofinsAliq = {"01", "02"};
const std::set<std::string> kPisCofinsQtde = {"03"};
const std::set<std::string> kPisCofinsNt = {"04", "05", "06", "07", "08", "09"};
const std::set<std::string> kPisCofinsOutr = {"49", "50", "51", "52", "53", "54", "55", "56",
                                              "60", "61", "62", "63", "64", "65", "66", "67",
                                              "70", "71", "72", "73", "74", "75", "98", "99"};
// Consulted only after IpiTributado has said no; these codes get an IPINT element holding nothing
// but the CST.
const std::set<std::string> kIpiNt = {"01", "02", "03", "04", "05", "51", "52", "53", "54", "55"};

// The values an ICMS group may carry, written into its element.
class GrupoIcms {
 public:
  // Creating the object already writes the opening of the ICMS element, so make one per item, at
  // the point where its ICMS belongs. It keeps references to the writer and the item's values,
  // which must outlive it.
  GrupoIcms(Escritor& w, Node imposto, const Icms& icms, size_t n)
      : w_(w), group_(w.El(imposto, "ICMS")), icms_(icms), n_(n) {}

  // The group's element `name` with orig and CST (or CSOSN).
  Node Open(const char* name) {
    // Opened under the ICMS element, whose node is kept for this. The methods below take the
    // returned node and append to it, so the order in which they are called is the order of the
    // output.
    Node g = w_.El(group_, name);
    w_.Tx(g, "orig", icms_.orig);
    w_.Tx(g, icms_.simples_nacional ? "CSOSN" : "CST", icms_.codigo);
    return g;
  }
  // modBC, pRedBC (with `reduction`), vBC, pICMS and vICMS.
  void OwnValues(Node g, bool reduction) {
    w_.Tx(g, "modBC", "3");
    // With a reduction the percentage is mandatory, and a missing one stops the note. Without one,
    // a pRedBC that happens to be given is not written.
    if (reduction) w_.Tx(g, "pRedBC", Places(Required(icms_.pRedBC, "pRedBC"), 2, 4));
    w_.Tx(g, "vBC", Money(icms_.vBC));
    w_.Tx(g, "pICMS", Places(icms_.pICMS, 2, 4));
    w_.Tx(g, "vICMS", Money(icms_.vICMS));
  }
  // Own values only when the item carries any (CST 51 and 90, CSOSN 900);
  // CST 51 with its deferral (vICMSOp, pDif, vICMSDif) when pDif is given.
  void OwnValuesIfAny(Node g) {
    // With base, rate and value all zero, the group keeps only orig and its code. This test comes
    // before the deferral, so a pDif alone does not bring the values in.
    if (icms_.vBC.IsZero() && icms_.pICMS.IsZero() && icms_.vICMS.IsZero()) return;
    // Everything but CST 51 with a pDif takes the plain form: CST 90, CSOSN 900 and CST 51 without
    // deferral.
    if (icms_.simples_nacional || icms_.codigo != "51" || !icms_.pDif) {
      OwnValues(g, false);
      return;
    }
    w_.Tx(g, "modBC", "3");
    w_.Tx(g, "vBC", Money(icms_.vBC));
    w_.Tx(g, "pICMS", Places(icms_.pICMS, 2, 4));
    // Once pDif is given, the value before deferral and the deferred part are both required; vICMS
    // then stands last, after them.
    w_.Tx(g, "vICMSOp", Money(Required(icms_.vICMSOp, "vICMSOp")));
    w_.Tx(g, "pDif", Places(*icms_.pDif, 2, 4));
    w_.Tx(g, "vICMSDif", Money(Required(icms_.vICMSDif, "vICMSDif")));
    w_.Tx(g, "vICMS", Money(icms_.vICMS));
  }
  // The FCP on the own ICMS: vBCFCP (with `base`), pFCP and vFCP.
  void Fcp(Node g, bool base) {
    // pFCP is dereferenced below without a test of its own, so IcmsComFcp must be false whenever
    // it is missing.
    if (!IcmsComFcp(icms_)) return;
    if (base) w_.Tx(g, "vBCFCP", Money(Required(icms_.vBCFCP, "vBCFCP")));
    w_.Tx(g, "pFCP", Places(*icms_.pFCP, 2, 4));
    w_.Tx(g, "vFCP", Money(Required(icms_.vFCP, "vFCP")));
  }
  // The FCP on the tax substitution charged.
  void FcpSt(Node g) {
    // The rate is the switch: when it is given, the base and the value become mandatory.
    if (!icms_.pFCPST) return;
    w_.Tx(g, "vBCFCPST", Money(Required(icms_.vBCFCPST, "vBCFCPST")));
    w_.Tx(g, "pFCPST", Places(*icms_.pFCPST, 2, 4));
    w_.Tx(g, "vFCPST", Money(Required(icms_.vFCPST, "vFCPST")));
  }
  // The FCP on the substitution retained before, when all of it is given.
  void FcpRetained(Node g) {
    // All three values are dereferenced below, so IcmsComFcpRetido may hold only when each is
    // present.
    if (!IcmsComFcpRetido(icms_)) return;
    w_.Tx(g, "vBCFCPSTRet", Money(*icms_.vBCFCPSTRet));
    w_.Tx(g, "pFCPSTRet", Places(*icms_.pFCPSTRet, 2, 4));
    w_.Tx(g, "vFCPSTRet", Money(*icms_.vFCPSTRet));
  }
  // The ICMS relief: vICMSDeson, motDesICMS and indDeduzDeson.
  void Relief(Node g) {
    if (!IcmsComDesoneracao(icms_)) return;
    // Checked before anything of the relief is written, so the error names the item instead of
    // leaving the reason empty.
    if (icms_.motDesICMS.empty()) {
      throw Error("CST de ICMS " + icms_.codigo + " com vICMSDeson exige motDesICMS" + ItemRef(n_));
    }
    w_.Tx(g, "vICMSDeson", Money(*icms_.vICMSDeson));
    w_.Tx(g, "motDesICMS", icms_.motDesICMS);
    if (!icms_.indDeduzDeson.empty()) w_.Tx(g, "indDeduzDeson", icms_.indDeduzDeson);
  }
  // The tax substitution charged: modBCST to vICMSST.
  void StValues(Node g) {
    w_.Tx(g, "modBCST", icms_.modBCST);
    // The margin and the reduction are optional; base, rate and value are not, and a missing one
    // throws.
    if (icms_.pMVAST) w_.Tx(g, "pMVAST", Places(*icms_.pMVAST, 2, 4));
    if (icms_.pRedBCST) w_.Tx(g, "pRedBCST", Places(*icms_.pRedBCST, 2, 4));
    w_.Tx(g, "vBCST", Money(Required(icms_.vBCST, "vBCST")));
    w_.Tx(g, "pICMSST", Places(Required(icms_.pICMSST, "pICMSST"), 2, 4));
    w_.Tx(g, "vICMSST", Money(Required(icms_.vICMSST, "vICMSST")));
  }
  // The tax substitution retained earlier, when all of its values are given.
  void Retained(Node g) {
    // All or nothing: if one of the three is missing, none is written and no error is raised.
    // vICMSSubstituto alone is optional within the set.
    if (!icms_.vBCSTRet || !icms_.pST || !icms_.vICMSSTRet) return;
    w_.Tx(g, "vBCSTRet", Money(*icms_.vBCSTRet));
    w_.Tx(g, "pST", Places(*icms_.pST, 2, 4));
    if (icms_.vICMSSubstituto) w_.Tx(g, "vICMSSubstituto", Money(*icms_.vICMSSubstituto));
    w_.Tx(g, "vICMSSTRet", Money(*icms_.vICMSSTRet));
  }
  // The Simples Nacional credit: pCredSN and vCredICMSSN.
  void Credit(Node g, const Decimal& rate, const Decimal& value) {
    // Rate and value are parameters because their source depends on the code: CSOSN 101 passes
    // pICMS and vICMS, CSOSN 201 passes pCredSN and vCredICMSSN.
    w_.Tx(g, "pCredSN", Places(rate, 2, 4));
    w_.Tx(g, "vCredICMSSN", Money(value));
  }
  // A value the group needs: given, or an error naming the item.
  const Decimal& Required(const std::optional<Decimal>& v, const char* tag) const {
    // The result refers into the item's own data, so it stays valid only as long as that item
    // does. For CST 20 without pRedBC on item 3, the message reads "CST de ICMS 20 exige pRedBC
    // (item 3)".
    if (!v) {
      throw Error(std::string(icms_.simples_nacional ? "CSOSN " : "CST de ICMS ") +
                  icms_.codigo + " exige " + tag + ItemRef(n_));
    }
    return *v;
  }

 private:
  Escritor& w_;
  Node group_;
  const Icms& icms_;
  size_t n_;
};

// The group of a CSOSN (Simples Nacional).
void WriteIcmsSn(GrupoIcms& g, const Icms& icms, size_t n) {
  const std::string& c = icms.codigo;
  if (c == "101") {
    g.Credit(g.Open("ICMSSN101"), icms.pICMS, icms.vICMS);
  } else if (c == "102" || c == "103" || c == "300" || c == "400") {
    // Four codes share this element; the CSOSN inside it still tells them apart, since Open writes
    // the item's own code.
    g.Open("ICMSSN102");
  } else if (c == "201") {
    Node e = g.Open("ICMSSN201");
    g.StValues(e);
    g.FcpSt(e);
    // Fetched in its own statement because C++ leaves the order of argument evaluation open; this
    // way, when both values are missing, the message names pCredSN.
    const Decimal& rate = g.Required(icms.pCredSN, "pCredSN");
    g.Credit(e, rate, g.Required(icms.vCredICMSSN, "vCredICMSSN"));
  } else if (c == "202" || c == "203") {
    Node e = g.Open("ICMSSN202");
    g.StValues(e);
    g.FcpSt(e);
  } else if (c == "500") {
    Node e = g.Open("ICMSSN500");
    g.Retained(e);
    g.FcpRetained(e);
  } else if (c == "900") {
    g.OwnValuesIfAny(g.Open("ICMSSN900"));
  } else {
    throw Error("CSOSN inválido: '" + c + "'" + ItemRef(n));
  }
}

// The group of a CST (normal regime).
void WriteIcmsCst(GrupoIcms& g, const Icms& icms, size_t n) {
  // Each branch opens the element of its code and then calls the pieces in the layout's order.
  // Several codes may share an element, and the CST written inside is still the item's own.
  const std::string& c = icms.codigo;
  if (c == "00") {
    Node e = g.Open("ICMS00");
    g.OwnValues(e, false);
    // CST 00 carries the FCP without its base, because ICMS00 has no vBCFCP; the other branches
    // that call Fcp write it.
    g.Fcp(e, false);
  } else if (c == "10" || c == "70") {
    Node e = g.Open(c == "10" ? "ICMS10" : "ICMS70");
    // 10 and 70 differ only in the base reduction here and the relief at the end, both for 70
    // alone.
    g.OwnValues(e, c == "70");
    g.Fcp(e, true);
    g.StValues(e);
    g.FcpSt(e);
    if (c == "70") g.Relief(e);
  } else if (c == "20") {
    Node e = g.Open("ICMS20");
    g.OwnValues(e, true);
    g.Fcp(e, true);
    g.Relief(e);
  } else if (c == "30") {
    Node e = g.Open("ICMS30");
    // CST 30 has no own values: it goes straight to the substitution, then the relief.
    g.StValues(e);
    g.FcpSt(e);
    g.Relief(e);
  } else if (c == "40" || c == "41" || c == "50") {
    g.Relief(g.Open("ICMS40"));
  } else if (c == "51" || c == "90") {
    Node e = g.Open(c == "51" ? "ICMS51" : "ICMS90");
    g.OwnValuesIfAny(e);
    g.Fcp(e, true);
    // 51 and 90 share the optional own values and the FCP, but only 90 can carry relief.
    if (c == "90") g.Relief(e);
  } else if (c == "60") {
    Node e = g.Open("ICMS60");
    g.Retained(e);
    g.FcpRetained(e);
  } else if (c == "02" || c == "15" || c == "53" || c == "61") {
    // These codes are known but need values the item does not hold, so they get their own message
    // instead of being called invalid.
    throw Error("CST de ICMS " + c + " exige valores de monofasia, que a venda não informa" +
                ItemRef(n));
  } else {
    throw Error("CST de ICMS inválido: '" + c + "'" + ItemRef(n));
  }
}

}  // namespace

void WriteIcms(Escritor& w, Node imposto, const Icms& icms, size_t n) {
  GrupoIcms g(w, imposto, icms, n);
  if (icms.simples_nacional) {
    WriteIcmsSn(g, icms, n);
  } else {
    WriteIcmsCst(g, icms, n);
  }
}

// One routine serves both taxes because their groups differ only in names: the flag picks the
// prefix, and the CST adds the ending. PIS with CST 01 gives PISAliq holding pPIS and vPIS; COFINS
// with CST 99 gives COFINSOutr holding pCOFINS and vCOFINS.
void WritePisCofins(Escritor& w, Node imposto, const PisCofins& t, bool pis, size_t n) {
  const std::string name = pis ? "PIS" : "COFINS";
  const std::string rate = pis ? "pPIS" : "pCOFINS";
  const std::string value = pis ? "vPIS" : "vCOFINS";
  Node group = w.El(imposto, name);
  if (kPisCofinsAliq.count(t.cst) || kPisCofinsOutr.count(t.cst)) {
    Node g = w.El(group, name + (kPisCofinsAliq.count(t.cst) ? "Aliq" : "Outr"));
    w.Tx(g, "CST", t.cst);
    w.Tx(g, "vBC", Money(t.vBC));
    w.Tx(g, rate, Places(t.aliquota, 2, 4));
    w.Tx(g, value, Money(t.valor));
  } else if (kPisCofinsQtde.count(t.cst)) {
    // Taxed by quantity: the base is the quantity, the rate a value per unit.
    Node g = w.El(group, name + "Qtde");
    w.Tx(g, "CST", t.cst);
    // The minimum here is 0 places, so a quantity of scale 0 equal to 10 is written as 10, whereas
    // a money base would be 10.00.
    w.Tx(g, "qBCProd", Places(t.vBC, 0, 4));
    w.Tx(g, "vAliqProd", Places(t.aliquota, 0, 4));
    w.Tx(g, value, Money(t.valor));
  } else if (kPisCofinsNt.count(t.cst)) {
    Node g = w.El(group, name + "NT");
    w.Tx(g, "CST", t.cst);
  } else {
    throw Error("CST de " + name + " inválido: '" + t.cst + "'" + ItemRef(n));
  }
}

void WriteIpi(Escritor& w, Node imposto, const Ipi& ipi, size_t n) {
  // cEnq belongs to IPI itself and precedes the choice, so it is written for taxed and untaxed
  // codes alike.
  Node group = w.El(imposto, "IPI");
  w.Tx(group, "cEnq", ipi.cEnq);
  if (IpiTributado(ipi.cst)) {
    Node g = w.El(group, "IPITrib");
    w.Tx(g, "CST", ipi.cst);
    w.Tx(g, "vBC", Money(ipi.vBC));
    w.Tx(g, "pIPI", Places(ipi.pIPI, 2, 4));
    w.Tx(g, "vIPI", Money(ipi.vIPI));
  } else if (kIpiNt.count(ipi.cst)) {
    w.Tx(w.El(group, "IPINT"), "CST", ipi.cst);
  } else {
    throw Error("CST de IPI inválido: '" + ipi.cst + "'" + ItemRef(n));
  }
}

void WriteIbsCbs(Escritor& w, Node imposto, const Item& item, size_t n) {
  const std::string& cclass = *item.cClassTrib;
  // Tested before IBSCBS is opened. The length also guarantees that the first three characters
  // exist to serve as the CST: 123456 gives CST 123.
  if (cclass.size() != 6 || !IsDigits(cclass)) {
    throw Error("cClassTrib inválido: '" + cclass + "' (são esperados 6 dígitos)" + ItemRef(n));
  }
  Node g = w.El(imposto, "IBSCBS");
  w.Tx(g, "CST", cclass.substr(0, 3));
  w.Tx(g, "cClassTrib", cclass);
  // Without computed amounts the group ends after CST and cClassTrib.
  if (!item.ibscbs) return;
  const IbsCbs& v = *item.ibscbs;
  Node amounts = w.El(g, "gIBSCBS");
  w.Tx(amounts, "vBC", Money(v.vBC));
  Node uf = w.El(amounts, "gIBSUF");
  w.Tx(uf, "pIBSUF", Places(v.pIBSUF, 2, 4));
  w.Tx(uf, "vIBSUF", Money(v.vIBSUF));
  // Opened under amounts, which closes gIBSUF. The state and municipal shares stay separate
  // groups, and vIBS follows them as a direct child of gIBSCBS.
  Node mun = w.El(amounts, "gIBSMun");
  w.Tx(mun, "pIBSMun", Places(v.pIBSMun, 2, 4));
  w.Tx(mun, "vIBSMun", Money(v.vIBSMun));
  w.Tx(amounts, "vIBS", Money(v.vIBS));
  Node cbs = w.El(amounts, "gCBS");
  w.Tx(cbs, "pCBS", Places(v.pCBS, 2, 4));
  w.Tx(cbs, "vCBS", Money(v.vCBS));
}

void WriteIcmsUfDest(Escritor& w, Node imposto, const IcmsUfDest& d) {
  Node g = w.El(imposto, "ICMSUFDest");
  w.Tx(g, "vBCUFDest", Money(d.vBCUFDest));
  // The three FCP fields are tested one by one, here and before vFCPUFDest below; the code does
  // not require them to come together.
  if (d.vBCFCPUFDest) w.Tx(g, "vBCFCPUFDest", Money(*d.vBCFCPUFDest));
  if (d.pFCPUFDest) w.Tx(g, "pFCPUFDest", Places(*d.pFCPUFDest, 2, 4));
  w.Tx(g, "pICMSUFDest", Places(d.pICMSUFDest, 2, 4));
  // Always two places, unlike the neighbouring rates, which may keep up to four.
  w.Tx(g, "pICMSInter", d.pICMSInter.ToString(2));
  w.Tx(g, "pICMSInterPart", Places(d.pICMSInterPart, 2, 4));
  if (d.vFCPUFDest) w.Tx(g, "vFCPUFDest", Money(*d.vFCPUFDest));
  w.Tx(g, "vICMSUFDest", Money(d.vICMSUFDest));
  w.Tx(g, "vICMSUFRemet", Money(d.vICMSUFRemet));
}

}  // namespace nfe::serializacao
