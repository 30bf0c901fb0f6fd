// The groups of infNFe but the tax groups (serializer_impostos.cc) and the
// technical responsible (serializer.cc): ide, emit, dest, det/prod, total,
// transp, pag and infIntermed.
#include "toolkit/serializer_grupos.h"

#include <string>
#include <utility>

#include "toolkit/data_hora.h"

namespace nfe::serializacao {
namespace {

// cEAN accepts "SEM GTIN" or a GTIN with its check digit; any other product
// code is an internal code and has no GTIN.
std::string Gtin(const std::string& code) { return GtinValido(code) ? code : "SEM GTIN"; }

// An item's charge or discount: written when greater than zero.
void EncargoDoItem(Escritor& w, Node pr, const char* tag, const Decimal& v) {
  if (v.Sign() > 0) w.Tx(pr, tag, Money(v));
}

// A missing city is looked up under an empty name, leaving the outcome to the table.
std::string CodigoMunicipio(const std::optional<std::string>& cidade, const std::string& uf,
                            const Contexto& ctx) {
  return ctx.municipios.CodigoOuErro(cidade.value_or(""), uf);
}

// The emitter's state: its address's, else the document's.
std::string UfEmitente(const NotaFiscal& nota) {
  // Only an absent uf falls back to the document's; one that is present but empty is used as it
  // stands.
  return nota.emitente().endereco.uf.value_or(nota.ide().uf);
}

// The order of the calls is the order of the elements. Tx writes its element even for an empty
// value, while Opt leaves out a missing or empty one, which is why only CEST can disappear from
// the fields between cProd and vUnTrib.
void WriteProd(Escritor& w, Node det, const Produto& p) {
  Node pr = w.El(det, "prod");
  w.Tx(pr, "cProd", p.cProd);
  w.Tx(pr, "cEAN", Gtin(p.cEAN));
  w.Tx(pr, "xProd", p.xProd);
  w.Tx(pr, "NCM", p.ncm);
  w.Opt(pr, "CEST", p.cest);
  w.Tx(pr, "CFOP", p.cfop);
  w.Tx(pr, "uCom", p.uCom);
  // The value's own scale is kept within 2 to 4 places: a quantity of scale 0 is written with 2,
  // one of scale 3 with 3 and one of scale 6 with 4. Unit prices follow the same rule with up to
  // 10.
  w.Tx(pr, "qCom", Places(p.qCom, 2, 4));
  w.Tx(pr, "vUnCom", Places(p.vUnCom, 2, 10));
  w.Tx(pr, "vProd", Money(p.vProd));
  w.Tx(pr, "cEANTrib", Gtin(p.cEANTrib));
  w.Tx(pr, "uTrib", p.uTrib);
  w.Tx(pr, "qTrib", Places(p.qTrib, 2, 4));
  w.Tx(pr, "vUnTrib", Places(p.vUnTrib, 2, 10));
  EncargoDoItem(w, pr, "vFrete", p.vFrete);
  EncargoDoItem(w, pr, "vSeg", p.vSeg);
  EncargoDoItem(w, pr, "vDesc", p.vDesc);
  EncargoDoItem(w, pr, "vOutro", p.vOutro);
  w.Tx(pr, "indTot", std::to_string(p.indTot));
}

// ICMSTot: the totals of the items, zero where the sale carries nothing.
void WriteIcmsTot(Escritor& w, Node total, const TotaisNota& tot) {
  Node t = w.El(total, "ICMSTot");
  const Decimal zero = Decimal(0).Round(2);
  w.Tx(t, "vBC", Money(tot.vBC));
  w.Tx(t, "vICMS", Money(tot.vICMS));
  w.Tx(t, "vICMSDeson", Money(tot.vICMSDeson));
  // These three sit between vICMSDeson and vFCP, so they are written here and not in the table
  // below, whose rows are unconditional.
  if (tot.uf_dest) {
    w.Tx(t, "vFCPUFDest", Money(tot.vFCPUFDest));
    w.Tx(t, "vICMSUFDest", Money(tot.vICMSUFDest));
    w.Tx(t, "vICMSUFRemet", Money(tot.vICMSUFRemet));
  }
  // The row order is the element order in the output, so a new total must go in at its place in
  // the layout. vII and vIPIDevol are fixed zeros, not read from the totals.
  const std::pair<const char*, Decimal> icms_tot[] = {
      {"vFCP", tot.vFCP},
      {"vBCST", tot.vBCST},
      {"vST", tot.vST},
      {"vFCPST", tot.vFCPST},
      {"vFCPSTRet", tot.vFCPSTRet},
      {"vProd", tot.vProd},
      {"vFrete", tot.vFrete},
      {"vSeg", tot.vSeg},
      {"vDesc", tot.vDesc},
      {"vII", zero},
      {"vIPI", tot.vIPI},
      {"vIPIDevol", zero},
      {"vPIS", tot.vPIS},
      {"vCOFINS", tot.vCOFINS},
      {"vOutro", tot.vOutro},
      {"vNF", tot.vNF},
      {"vTotTrib", tot.vTotTrib},
  };
  for (const auto& [tag, value] : icms_tot) w.Tx(t, tag, Money(value));
}

// IBSCBSTot and vNFTot, for a document with IBS/CBS items.
void WriteIbsCbsTot(Escritor& w, Node total, const TotaisNota& tot) {
  const Decimal zero = Decimal(0).Round(2);
  Node g = w.El(total, "IBSCBSTot");
  w.Tx(g, "vBCIBSCBS", Money(tot.vBCIBSCBS));
  // Without amounts, IBSCBSTot holds only its base; vNFTot is written in both cases.
  if (tot.ibscbs_valores) {
    Node ibs = w.El(g, "gIBS");
    Node uf = w.El(ibs, "gIBSUF");
    w.Tx(uf, "vDif", Money(zero));
    w.Tx(uf, "vDevTrib", Money(zero));
    w.Tx(uf, "vIBSUF", Money(tot.vIBSUF));
    // Opening gIBSMun under ibs closes gIBSUF, since the writer closes everything deeper than the
    // parent it is given. In the same way vIBS below closes gIBSMun. The uf node cannot be written
    // to after this point.
    Node mun = w.El(ibs, "gIBSMun");
    w.Tx(mun, "vDif", Money(zero));
    w.Tx(mun, "vDevTrib", Money(zero));
    w.Tx(mun, "vIBSMun", Money(tot.vIBSMun));
    w.Tx(ibs, "vIBS", Money(tot.vIBS));
    w.Tx(ibs, "vCredPres", Money(zero));
    w.Tx(ibs, "vCredPresCondSus", Money(zero));
    Node cbs = w.El(g, "gCBS");
    w.Tx(cbs, "vDif", Money(zero));
    w.Tx(cbs, "vDevTrib", Money(zero));
    w.Tx(cbs, "vCBS", Money(tot.vCBS));
    w.Tx(cbs, "vCredPres", Money(zero));
    w.Tx(cbs, "vCredPresCondSus", Money(zero));
  }
  // Written into total, not g, so IBSCBSTot is closed first and vNFTot becomes its sibling.
  w.Tx(total, "vNFTot", Money(tot.vNFTot));
}

}  // namespace

// An empty code counts as missing in the first two steps, so the table is consulted only when
// neither the document nor the address has one. A code found there is returned without being
// compared with the table.
std::string CodigoMunicipioEmitente(const NotaFiscal& nota, const Contexto& ctx) {
  if (!nota.ide().cMunFG.empty()) return nota.ide().cMunFG;
  const Endereco& ender = nota.emitente().endereco;
  if (ender.cMun && !ender.cMun->empty()) return *ender.cMun;
  return CodigoMunicipio(ender.xMun, UfEmitente(nota), ctx);
}

void WriteIde(Escritor& w, Node inf, const NotaFiscal& nota, const std::string& chave,
              const std::string& cmun_fg, const Contexto& ctx) {
  const Identificacao& ide = nota.ide();
  Node x = w.El(inf, "ide");
  // The state code is the first two characters of the key, so ide and the Id of infNFe cannot
  // disagree on it.
  w.Tx(x, "cUF", chave.substr(0, 2));
  w.Tx(x, "cNF", ide.cNF);
  w.Tx(x, "natOp", ide.natOp);
  w.Tx(x, "mod", ide.mod);
  w.Tx(x, "serie", ide.serie);
  w.Tx(x, "nNF", ide.nNF);
  w.Tx(x, "dhEmi", ide.dhEmi.Iso());
  w.Tx(x, "tpNF", ide.tpNF);
  w.Tx(x, "idDest", std::to_string(ide.idDest));
  w.Tx(x, "cMunFG", cmun_fg);
  w.Tx(x, "tpImp", ide.tpImp);
  w.Tx(x, "tpEmis", ide.tpEmis);
  // Position 43, counted from 0, is the last of the key's 44 digits: its check digit.
  w.Tx(x, "cDV", chave.substr(43));
  w.Tx(x, "tpAmb", ctx.homologacao ? "2" : "1");
  w.Tx(x, "finNFe", ide.finNFe);
  w.Tx(x, "indFinal", std::to_string(ide.indFinal));
  w.Tx(x, "indPres", std::to_string(ide.indPres));
  // Tests presence, not value, so an indIntermed of 0 is still written.
  if (ide.indIntermed) w.Tx(x, "indIntermed", std::to_string(*ide.indIntermed));
  w.Tx(x, "procEmi", "0");
  w.Tx(x, "verProc", ctx.versao_processo);
  if (ctx.so_contingencia) {
    // The moment of writing, not a value of the note: serializing the same note twice in
    // contingency can give different text, and so a different digest.
    w.Tx(x, "dhCont", Agora().Iso());
    w.Tx(x, "xJust", *ctx.so_contingencia);
  }
}

void WriteEmit(Escritor& w, Node inf, const NotaFiscal& nota, const std::string& cmun_fg) {
  const Emitente& emit = nota.emitente();
  const Endereco& ender = emit.endereco;
  Node x = w.El(inf, "emit");
  // The length decides the tag: 11 characters make a CPF, any other length a CNPJ.
  w.Tx(x, emit.cnpj.size() == 11 ? "CPF" : "CNPJ", emit.cnpj);
  w.Tx(x, "xNome", emit.xNome);
  if (!emit.xFant.empty()) w.Tx(x, "xFant", emit.xFant);
  Node e = w.El(x, "enderEmit");
  w.Tx(e, "xLgr", ender.xLgr.value_or("Não Informado"));
  w.Tx(e, "nro", ender.nro.value_or("S/N"));
  w.Tx(e, "xBairro", ender.xBairro.value_or("Não Informado"));
  w.Tx(e, "cMun", cmun_fg);
  w.Tx(e, "xMun", ender.xMun.value_or(""));
  w.Tx(e, "UF", UfEmitente(nota));
  w.Tx(e, "CEP", ender.cep.value_or(""));
  w.Tx(e, "cPais", "1058");
  w.Tx(e, "xPais", "Brasil");
  // Going back to x closes enderEmit, which makes IE and CRT children of emit.
  w.Tx(x, "IE", emit.ie);
  w.Tx(x, "CRT", emit.crt);
}

void WriteDest(Escritor& w, Node inf, const NotaFiscal& nota, const Contexto& ctx) {
  const Destinatario& dest = nota.destinatario();
  if (dest.vazio) return;
  Node x = w.El(inf, "dest");
  // Here a flag of the recipient picks the tag, not the length as for the emitter.
  w.Tx(x, dest.cpf ? "CPF" : "CNPJ", dest.documento);
  if (!dest.xNome.empty()) w.Tx(x, "xNome", dest.xNome);
  if (dest.endereco) {
    const Endereco& a = *dest.endereco;
    // An absent state becomes an empty string, used both for the municipality lookup and for the
    // UF element.
    const std::string uf = a.uf.value_or("");
    Node e = w.El(x, "enderDest");
    // The layout requires street, number and district; an address given
    // without them still makes a valid document.
    w.Tx(e, "xLgr", a.xLgr.value_or("Não Informado"));
    w.Tx(e, "nro", a.nro.value_or("S/N"));
    w.Tx(e, "xBairro", a.xBairro.value_or("Não Informado"));
    // An address with its own code skips the lookup, so a city missing from the table matters only
    // when cMun is absent or empty.
    w.Tx(e, "cMun", a.cMun && !a.cMun->empty() ? *a.cMun : CodigoMunicipio(a.xMun, uf, ctx));
    w.Tx(e, "xMun", a.xMun.value_or(""));
    w.Tx(e, "UF", uf);
    w.Opt(e, "CEP", a.cep);
    w.Opt(e, "cPais", a.cPais);
    w.Opt(e, "xPais", a.xPais);
  }
  w.Tx(x, "indIEDest", std::to_string(dest.indIEDest));
  if (!dest.ie.empty()) w.Tx(x, "IE", dest.ie);
}

// Opening imposto under det closes prod, and each tax writer then adds its group to imposto. The
// sequence ICMS, IPI, PIS, COFINS, ICMSUFDest, IBSCBS is the order in the output, so the calls
// cannot be rearranged freely.
void WriteDet(Escritor& w, Node inf, const Item& item, size_t n, bool nfce) {
  Node det = w.El(inf, "det", {{"nItem", std::to_string(n)}});
  WriteProd(w, det, item.prod);
  Node imp = w.El(det, "imposto");
  w.Tx(imp, "vTotTrib", Money(item.vTotTrib));
  WriteIcms(w, imp, item.icms, n);
  if (!nfce) WriteIpi(w, imp, item.ipi, n);
  WritePisCofins(w, imp, item.pis, true, n);
  WritePisCofins(w, imp, item.cofins, false, n);
  if (item.icms_uf_dest) WriteIcmsUfDest(w, imp, *item.icms_uf_dest);
  // WriteIbsCbs dereferences cClassTrib without testing it, so this check is its precondition.
  if (item.cClassTrib) WriteIbsCbs(w, imp, item, n);
}

void WriteTotal(Escritor& w, Node inf, const TotaisNota& tot) {
  Node x = w.El(inf, "total");
  WriteIcmsTot(w, x, tot);
  if (tot.ibscbs) WriteIbsCbsTot(w, x, tot);
}

// transp and modFrete are written for every note; the carrier and the volumes follow only when
// present. An empty carrier document is left out, and its length picks the tag as it does for the
// emitter.
void WriteTransp(Escritor& w, Node inf, const NotaFiscal& nota) {
  Node x = w.El(inf, "transp");
  w.Tx(x, "modFrete", std::to_string(nota.modalidade_frete()));
  if (const auto& tr = nota.transportadora()) {
    Node g = w.El(x, "transporta");
    if (tr->cnpj && !tr->cnpj->empty()) w.Tx(g, tr->cnpj->size() == 11 ? "CPF" : "CNPJ", *tr->cnpj);
    w.Opt(g, "xNome", tr->xNome);
    w.Opt(g, "IE", tr->ie);
    w.Opt(g, "xEnder", tr->xEnder);
    w.Opt(g, "xMun", tr->xMun);
    w.Opt(g, "UF", tr->uf);
  }
  // Each volume opens its own vol under transp, which closes the previous vol or transporta.
  for (const Volume& v : nota.volumes()) {
    Node g = w.El(x, "vol");
    w.Opt(g, "qVol", v.qVol);
    w.Opt(g, "esp", v.esp);
    // Weights have exactly three places, so 1.5 is written as 1.500; a weight of zero that is
    // present is still written.
    if (v.pesoL) w.Tx(g, "pesoL", v.pesoL->ToString(3));
    if (v.pesoB) w.Tx(g, "pesoB", v.pesoB->ToString(3));
  }
}

void WritePag(Escritor& w, Node inf, const NotaFiscal& nota) {
  Node x = w.El(inf, "pag");
  for (const Pagamento& pg : nota.pagamentos()) {
    Node g = w.El(x, "detPag");
    w.Tx(g, "tPag", pg.tPag);
    w.Opt(g, "xPag", pg.xPag);
    w.Tx(g, "vPag", Money(pg.vPag));
    // tpIntegra switches the whole card group: without it, the other card fields are not written
    // even when they are filled.
    if (pg.tpIntegra) {
      Node card = w.El(g, "card");
      w.Tx(card, "tpIntegra", *pg.tpIntegra);
      w.Opt(card, "CNPJ", pg.cnpj);
      w.Opt(card, "tBand", pg.tBand);
      w.Opt(card, "cAut", pg.cAut);
      w.Opt(card, "CNPJReceb", pg.CNPJReceb);
      w.Opt(card, "idTermPag", pg.idTermPag);
    }
  }
  // Goes into pag after the last detPag, closing it, and is written even when the change is zero.
  w.Tx(x, "vTroco", Money(nota.troco()));
}

void WriteInfIntermed(Escritor& w, Node inf, const NotaFiscal& nota) {
  const auto& i = nota.intermediador();
  if (!i) return;
  Node x = w.El(inf, "infIntermed");
  w.Tx(x, "CNPJ", i->cnpj);
  w.Tx(x, "idCadIntTran", i->idCadIntTran);
}

}  // namespace nfe::serializacao
