#include "toolkit/serializer.h"

#include <libxml/dict.h>
#include <libxml/tree.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "toolkit/error.h"

namespace nfe {
namespace {

const std::set<std::string> kPisCofinsAliq = {"01", "02"};
const std::set<std::string> kPisCofinsQtde = {"03"};
const std::set<std::string> kPisCofinsNt = {"04", "05", "06", "07", "08", "09"};
const std::set<std::string> kPisCofinsOutr = {"49", "50", "51", "52", "53", "54", "55", "56",
                                              "60", "61", "62", "63", "64", "65", "66", "67",
                                              "70", "71", "72", "73", "74", "75", "98", "99"};
const std::set<std::string> kIpiNt = {"01", "02", "03", "04", "05", "51", "52", "53", "54", "55"};

std::string Places(const Decimal& d, int min_places, int max_places) {
  return d.ToString(std::clamp(d.scale(), min_places, max_places));
}
std::string Money(const Decimal& d) { return d.ToString(2); }

bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// cEAN accepts "SEM GTIN", nothing, or 8, 12, 13 or 14 digits; any other
// product code is an internal code and has no GTIN.
std::string Gtin(const std::string& code) {
  if (IsDigits(code) && (code.size() == 8 || (code.size() >= 12 && code.size() <= 14))) {
    return code;
  }
  return "SEM GTIN";
}

// Builds the elements of one tree in the NF-e namespace.
class Writer {
 public:
  explicit Writer(xmlDocPtr doc, xmlNsPtr ns) : doc_(doc), ns_(ns) {}
  xmlNodePtr El(xmlNodePtr parent, const char* name) {
    return xmlNewChild(parent, ns_, BAD_CAST name, nullptr);
  }
  xmlNodePtr Tx(xmlNodePtr parent, const char* name, const std::string& text) {
    return xmlNewTextChild(parent, ns_, BAD_CAST name, BAD_CAST text.c_str());
  }
  void Opt(xmlNodePtr parent, const char* name, const std::optional<std::string>& text) {
    if (text && !text->empty()) Tx(parent, name, *text);
  }
  xmlDocPtr doc() const { return doc_; }
  xmlNsPtr ns() const { return ns_; }

 private:
  xmlDocPtr doc_;
  xmlNsPtr ns_;
};

std::string ItemRef(size_t n) { return " (item " + std::to_string(n) + ")"; }

// A value the group needs: given, or an error naming the item.
const Decimal& Required(const std::optional<Decimal>& v, const char* tag, const Icms& icms,
                        size_t n) {
  if (!v) {
    throw Error(std::string(icms.simples_nacional ? "CSOSN " : "CST de ICMS ") + icms.codigo +
                " exige " + tag + ItemRef(n));
  }
  return *v;
}

void WriteIcms(Writer& w, xmlNodePtr imposto, const Icms& icms, size_t n) {
  xmlNodePtr group = w.El(imposto, "ICMS");
  const std::string& c = icms.codigo;
  auto node = [&](const char* name) {
    xmlNodePtr g = w.El(group, name);
    w.Tx(g, "orig", icms.orig);
    w.Tx(g, icms.simples_nacional ? "CSOSN" : "CST", c);
    return g;
  };
  auto own_values = [&](xmlNodePtr g, bool reduction) {
    w.Tx(g, "modBC", "3");
    if (reduction) w.Tx(g, "pRedBC", Places(Required(icms.pRedBC, "pRedBC", icms, n), 2, 4));
    w.Tx(g, "vBC", Money(icms.vBC));
    w.Tx(g, "pICMS", Places(icms.pICMS, 2, 4));
    w.Tx(g, "vICMS", Money(icms.vICMS));
  };
  auto st_values = [&](xmlNodePtr g) {
    w.Tx(g, "modBCST", icms.modBCST);
    if (icms.pMVAST) w.Tx(g, "pMVAST", Places(*icms.pMVAST, 2, 4));
    if (icms.pRedBCST) w.Tx(g, "pRedBCST", Places(*icms.pRedBCST, 2, 4));
    w.Tx(g, "vBCST", Money(Required(icms.vBCST, "vBCST", icms, n)));
    w.Tx(g, "pICMSST", Places(Required(icms.pICMSST, "pICMSST", icms, n), 2, 4));
    w.Tx(g, "vICMSST", Money(Required(icms.vICMSST, "vICMSST", icms, n)));
  };
  auto retained = [&](xmlNodePtr g) {
    if (!icms.vBCSTRet || !icms.pST || !icms.vICMSSTRet) return;
    w.Tx(g, "vBCSTRet", Money(*icms.vBCSTRet));
    w.Tx(g, "pST", Places(*icms.pST, 2, 4));
    if (icms.vICMSSubstituto) w.Tx(g, "vICMSSubstituto", Money(*icms.vICMSSubstituto));
    w.Tx(g, "vICMSSTRet", Money(*icms.vICMSSTRet));
  };
  bool any_value = !icms.vBC.IsZero() || !icms.pICMS.IsZero() || !icms.vICMS.IsZero();
  if (icms.simples_nacional) {
    if (c == "101") {
      xmlNodePtr g = node("ICMSSN101");
      w.Tx(g, "pCredSN", Places(icms.pICMS, 2, 4));
      w.Tx(g, "vCredICMSSN", Money(icms.vICMS));
    } else if (c == "102" || c == "103" || c == "300" || c == "400") {
      node("ICMSSN102");
    } else if (c == "201") {
      xmlNodePtr g = node("ICMSSN201");
      st_values(g);
      w.Tx(g, "pCredSN", Places(Required(icms.pCredSN, "pCredSN", icms, n), 2, 4));
      w.Tx(g, "vCredICMSSN", Money(Required(icms.vCredICMSSN, "vCredICMSSN", icms, n)));
    } else if (c == "202" || c == "203") {
      st_values(node("ICMSSN202"));
    } else if (c == "500") {
      retained(node("ICMSSN500"));
    } else if (c == "900") {
      xmlNodePtr g = node("ICMSSN900");
      if (any_value) own_values(g, false);
    } else {
      throw Error("CSOSN inválido: '" + c + "'" + ItemRef(n));
    }
    return;
  }
  if (c == "00") {
    own_values(node("ICMS00"), false);
  } else if (c == "10") {
    xmlNodePtr g = node("ICMS10");
    own_values(g, false);
    st_values(g);
  } else if (c == "20") {
    own_values(node("ICMS20"), true);
  } else if (c == "30") {
    st_values(node("ICMS30"));
  } else if (c == "40" || c == "41" || c == "50") {
    node("ICMS40");
  } else if (c == "51") {
    xmlNodePtr g = node("ICMS51");
    if (any_value) own_values(g, false);
  } else if (c == "60") {
    retained(node("ICMS60"));
  } else if (c == "70") {
    xmlNodePtr g = node("ICMS70");
    own_values(g, true);
    st_values(g);
  } else if (c == "90") {
    xmlNodePtr g = node("ICMS90");
    if (any_value) own_values(g, false);
  } else if (c == "02" || c == "15" || c == "53" || c == "61") {
    throw Error("CST de ICMS " + c + " exige valores de monofasia, que a venda não informa" +
                ItemRef(n));
  } else {
    throw Error("CST de ICMS inválido: '" + c + "'" + ItemRef(n));
  }
}

void WritePisCofins(Writer& w, xmlNodePtr imposto, const PisCofins& t, bool pis, size_t n) {
  const std::string name = pis ? "PIS" : "COFINS";
  const std::string rate = pis ? "pPIS" : "pCOFINS";
  const std::string value = pis ? "vPIS" : "vCOFINS";
  xmlNodePtr group = w.El(imposto, name.c_str());
  if (kPisCofinsAliq.count(t.cst) || kPisCofinsOutr.count(t.cst)) {
    xmlNodePtr g = w.El(group, (name + (kPisCofinsAliq.count(t.cst) ? "Aliq" : "Outr")).c_str());
    w.Tx(g, "CST", t.cst);
    w.Tx(g, "vBC", Money(t.vBC));
    w.Tx(g, rate.c_str(), Places(t.aliquota, 2, 4));
    w.Tx(g, value.c_str(), Money(t.valor));
  } else if (kPisCofinsQtde.count(t.cst)) {
    // Taxed by quantity: the base is the quantity, the rate a value per unit.
    xmlNodePtr g = w.El(group, (name + "Qtde").c_str());
    w.Tx(g, "CST", t.cst);
    w.Tx(g, "qBCProd", Places(t.vBC, 0, 4));
    w.Tx(g, "vAliqProd", Places(t.aliquota, 0, 4));
    w.Tx(g, value.c_str(), Money(t.valor));
  } else if (kPisCofinsNt.count(t.cst)) {
    xmlNodePtr g = w.El(group, (name + "NT").c_str());
    w.Tx(g, "CST", t.cst);
  } else {
    throw Error("CST de " + name + " inválido: '" + t.cst + "'" + ItemRef(n));
  }
}

void WriteIpi(Writer& w, xmlNodePtr imposto, const Ipi& ipi, size_t n) {
  xmlNodePtr group = w.El(imposto, "IPI");
  w.Tx(group, "cEnq", ipi.cEnq);
  if (IpiTributado(ipi.cst)) {
    xmlNodePtr g = w.El(group, "IPITrib");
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

void WriteIbsCbs(Writer& w, xmlNodePtr imposto, const Item& item, size_t n) {
  const std::string& cclass = *item.cClassTrib;
  if (cclass.size() != 6 || !IsDigits(cclass)) {
    throw Error("cClassTrib inválido: '" + cclass + "' (são esperados 6 dígitos)" + ItemRef(n));
  }
  xmlNodePtr g = w.El(imposto, "IBSCBS");
  w.Tx(g, "CST", cclass.substr(0, 3));
  w.Tx(g, "cClassTrib", cclass);
  if (!item.ibscbs) return;
  const IbsCbs& v = *item.ibscbs;
  xmlNodePtr amounts = w.El(g, "gIBSCBS");
  w.Tx(amounts, "vBC", Money(v.vBC));
  xmlNodePtr uf = w.El(amounts, "gIBSUF");
  w.Tx(uf, "pIBSUF", Places(v.pIBSUF, 2, 4));
  w.Tx(uf, "vIBSUF", Money(v.vIBSUF));
  xmlNodePtr mun = w.El(amounts, "gIBSMun");
  w.Tx(mun, "pIBSMun", Places(v.pIBSMun, 2, 4));
  w.Tx(mun, "vIBSMun", Money(v.vIBSMun));
  w.Tx(amounts, "vIBS", Money(v.vIBS));
  xmlNodePtr cbs = w.El(amounts, "gCBS");
  w.Tx(cbs, "pCBS", Places(v.pCBS, 2, 4));
  w.Tx(cbs, "vCBS", Money(v.vCBS));
}

}  // namespace

SerializacaoNFe::SerializacaoNFe(FonteDados& fonte, bool homologacao,
                                 std::optional<std::string> so_contingencia,
                                 const TabelaMunicipios& municipios)
    : fonte_(fonte),
      homologacao_(homologacao),
      so_contingencia_(std::move(so_contingencia)),
      municipios_(municipios) {}

XmlDoc SerializacaoNFe::exportar_lote() {
  std::vector<const NotaFiscal*> notas;
  auto entidades = fonte_.Listar("NotaFiscal");
  for (const auto& e : entidades) {
    if (auto* n = dynamic_cast<const NotaFiscal*>(e.get())) notas.push_back(n);
  }
  if (notas.empty()) throw Error("Nenhuma NF-e na fonte de dados para serializar");
  XmlDoc result;
  if (notas.size() == 1) {
    result = serializar_nota(*notas.front());
  } else {
    InitXml();
    XmlDoc lote(xmlNewDoc(BAD_CAST "1.0"));
    xmlNodePtr root = xmlNewDocNode(lote.get(), nullptr, BAD_CAST "lote", nullptr);
    xmlDocSetRootElement(lote.get(), root);
    xmlSetNs(root, xmlNewNs(root, BAD_CAST kNfeNs, nullptr));
    for (const NotaFiscal* n : notas) {
      XmlDoc one = serializar_nota(*n);
      xmlNodePtr copy = xmlDocCopyNode(one.root(), lote.get(), 1);
      xmlAddChild(root, copy);
      xmlReconciliateNs(lote.get(), copy);
    }
    result = std::move(lote);
  }
  fonte_.Limpar();
  return result;
}

std::variant<XmlDoc, std::string> SerializacaoNFe::EntregarElemento(XmlDoc doc, bool como_texto) {
  if (!como_texto) return doc;
  xmlBufferPtr buf = xmlBufferCreate();
  xmlNodeDump(buf, doc.get(), doc.root(), 0, 1);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                   static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return text;
}

std::variant<XmlDoc, std::string> SerializacaoNFe::serializar_responsavel_tecnico(
    const ResponsavelTecnico& dados, const std::string& tag, bool como_texto) {
  InitXml();
  XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST tag.c_str(), nullptr);
  xmlDocSetRootElement(doc.get(), root);
  Writer w(doc.get(), nullptr);
  w.Tx(root, "CNPJ", dados.cnpj);
  w.Tx(root, "xContato", dados.xContato);
  w.Tx(root, "email", dados.email);
  w.Tx(root, "fone", dados.fone);
  w.Opt(root, "idCSRT", dados.idCSRT);
  w.Opt(root, "hashCSRT", dados.hashCSRT);
  return EntregarElemento(std::move(doc), como_texto);
}

XmlDoc SerializacaoNFe::serializar_nota(const NotaFiscal& nota) {
  InitXml();
  const Identificacao& ide = nota.ide();
  const bool nfce = ide.mod == "65";
  const std::string chave = nota.chave_acesso();  // validates every key component

  XmlDoc doc(xmlNewDoc(BAD_CAST "1.0"));
  doc.get()->dict = xmlDictCreate();  // element names interned once (freed with the doc)
  xmlNodePtr root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "NFe", nullptr);
  xmlDocSetRootElement(doc.get(), root);
  xmlNsPtr ns = xmlNewNs(root, BAD_CAST kNfeNs, nullptr);
  xmlSetNs(root, ns);
  Writer w(doc.get(), ns);

  xmlNodePtr inf = w.El(root, "infNFe");
  xmlNewProp(inf, BAD_CAST "versao", BAD_CAST "4.00");
  xmlNewProp(inf, BAD_CAST "Id", BAD_CAST("NFe" + chave).c_str());

  const Emitente& emit = nota.emitente();
  const Endereco& ender_emit = emit.endereco;
  const std::string emit_uf = ender_emit.uf.value_or(ide.uf);
  auto lookup = [&](const std::optional<std::string>& cidade, const std::string& uf) {
    return municipios_.CodigoOuErro(cidade.value_or(""), uf);
  };

  // ide
  xmlNodePtr x = w.El(inf, "ide");
  w.Tx(x, "cUF", chave.substr(0, 2));
  w.Tx(x, "cNF", ide.cNF);
  w.Tx(x, "natOp", ide.natOp);
  w.Tx(x, "mod", ide.mod);
  w.Tx(x, "serie", ide.serie);
  w.Tx(x, "nNF", ide.nNF);
  w.Tx(x, "dhEmi", ide.dhEmi.Iso());
  w.Tx(x, "tpNF", ide.tpNF);
  w.Tx(x, "idDest", std::to_string(ide.idDest));
  std::string cmun_fg = ide.cMunFG;
  if (cmun_fg.empty()) {
    cmun_fg = ender_emit.cMun && !ender_emit.cMun->empty() ? *ender_emit.cMun
                                                           : lookup(ender_emit.xMun, emit_uf);
  }
  w.Tx(x, "cMunFG", cmun_fg);
  w.Tx(x, "tpImp", ide.tpImp);
  w.Tx(x, "tpEmis", ide.tpEmis);
  w.Tx(x, "cDV", chave.substr(43));
  w.Tx(x, "tpAmb", homologacao_ ? "2" : "1");
  w.Tx(x, "finNFe", ide.finNFe);
  w.Tx(x, "indFinal", std::to_string(ide.indFinal));
  w.Tx(x, "indPres", std::to_string(ide.indPres));
  w.Tx(x, "procEmi", "0");
  w.Tx(x, "verProc", versao_processo_);
  if (so_contingencia_) {
    w.Tx(x, "dhCont", Agora().Iso());
    w.Tx(x, "xJust", *so_contingencia_);
  }

  // emit
  x = w.El(inf, "emit");
  w.Tx(x, emit.cnpj.size() == 11 ? "CPF" : "CNPJ", emit.cnpj);
  w.Tx(x, "xNome", emit.xNome);
  if (!emit.xFant.empty()) w.Tx(x, "xFant", emit.xFant);
  xmlNodePtr e = w.El(x, "enderEmit");
  w.Tx(e, "xLgr", ender_emit.xLgr.value_or("Não Informado"));
  w.Tx(e, "nro", ender_emit.nro.value_or("S/N"));
  w.Tx(e, "xBairro", ender_emit.xBairro.value_or("Não Informado"));
  w.Tx(e, "cMun", cmun_fg);
  w.Tx(e, "xMun", ender_emit.xMun.value_or(""));
  w.Tx(e, "UF", emit_uf);
  w.Tx(e, "CEP", ender_emit.cep.value_or(""));
  w.Tx(e, "cPais", "1058");
  w.Tx(e, "xPais", "Brasil");
  w.Tx(x, "IE", emit.ie);
  w.Tx(x, "CRT", emit.crt);

  // dest
  const Destinatario& dest = nota.destinatario();
  if (!dest.vazio) {
    x = w.El(inf, "dest");
    w.Tx(x, dest.cpf ? "CPF" : "CNPJ", dest.documento);
    if (!dest.xNome.empty()) w.Tx(x, "xNome", dest.xNome);
    if (dest.endereco) {
      const Endereco& a = *dest.endereco;
      std::string uf = a.uf.value_or("");
      e = w.El(x, "enderDest");
      // The layout requires street, number and district; an address given
      // without them still makes a valid document.
      w.Tx(e, "xLgr", a.xLgr.value_or("Não Informado"));
      w.Tx(e, "nro", a.nro.value_or("S/N"));
      w.Tx(e, "xBairro", a.xBairro.value_or("Não Informado"));
      w.Tx(e, "cMun", a.cMun && !a.cMun->empty() ? *a.cMun : lookup(a.xMun, uf));
      w.Tx(e, "xMun", a.xMun.value_or(""));
      w.Tx(e, "UF", uf);
      w.Opt(e, "CEP", a.cep);
      w.Opt(e, "cPais", a.cPais);
      w.Opt(e, "xPais", a.xPais);
    }
    w.Tx(x, "indIEDest", std::to_string(dest.indIEDest));
    if (!dest.ie.empty()) w.Tx(x, "IE", dest.ie);
  }

  // det
  size_t n = 0;
  for (const Item& item : nota.itens()) {
    ++n;
    xmlNodePtr det = w.El(inf, "det");
    xmlNewProp(det, BAD_CAST "nItem", BAD_CAST std::to_string(n).c_str());
    const Produto& p = item.prod;
    xmlNodePtr pr = w.El(det, "prod");
    w.Tx(pr, "cProd", p.cProd);
    w.Tx(pr, "cEAN", Gtin(p.cEAN));
    w.Tx(pr, "xProd", p.xProd);
    w.Tx(pr, "NCM", p.ncm);
    w.Opt(pr, "CEST", p.cest);
    w.Tx(pr, "CFOP", p.cfop);
    w.Tx(pr, "uCom", p.uCom);
    w.Tx(pr, "qCom", Places(p.qCom, 2, 4));
    w.Tx(pr, "vUnCom", Places(p.vUnCom, 2, 10));
    w.Tx(pr, "vProd", Money(p.vProd));
    w.Tx(pr, "cEANTrib", Gtin(p.cEANTrib));
    w.Tx(pr, "uTrib", p.uTrib);
    w.Tx(pr, "qTrib", Places(p.qTrib, 2, 4));
    w.Tx(pr, "vUnTrib", Places(p.vUnTrib, 2, 10));
    w.Tx(pr, "indTot", std::to_string(p.indTot));

    xmlNodePtr imp = w.El(det, "imposto");
    w.Tx(imp, "vTotTrib", Money(item.vTotTrib));
    WriteIcms(w, imp, item.icms, n);
    if (!nfce) WriteIpi(w, imp, item.ipi, n);
    WritePisCofins(w, imp, item.pis, true, n);
    WritePisCofins(w, imp, item.cofins, false, n);
    if (item.cClassTrib) WriteIbsCbs(w, imp, item, n);
  }

  // total
  const TotaisNota tot = nota.totais();
  x = w.El(inf, "total");
  xmlNodePtr t = w.El(x, "ICMSTot");
  const Decimal zero = Decimal(0).Round(2);
  const std::pair<const char*, Decimal> icms_tot[] = {
      {"vBC", tot.vBC},
      {"vICMS", tot.vICMS},
      {"vICMSDeson", zero},
      {"vFCP", zero},
      {"vBCST", tot.vBCST},
      {"vST", tot.vST},
      {"vFCPST", zero},
      {"vFCPSTRet", zero},
      {"vProd", tot.vProd},
      {"vFrete", zero},
      {"vSeg", zero},
      {"vDesc", zero},
      {"vII", zero},
      {"vIPI", tot.vIPI},
      {"vIPIDevol", zero},
      {"vPIS", tot.vPIS},
      {"vCOFINS", tot.vCOFINS},
      {"vOutro", zero},
      {"vNF", tot.vNF},
      {"vTotTrib", tot.vTotTrib},
  };
  for (const auto& [tag, value] : icms_tot) w.Tx(t, tag, Money(value));
  if (tot.ibscbs) {
    xmlNodePtr g = w.El(x, "IBSCBSTot");
    w.Tx(g, "vBCIBSCBS", Money(tot.vBCIBSCBS));
    if (tot.ibscbs_valores) {
      xmlNodePtr ibs = w.El(g, "gIBS");
      xmlNodePtr uf = w.El(ibs, "gIBSUF");
      w.Tx(uf, "vDif", Money(zero));
      w.Tx(uf, "vDevTrib", Money(zero));
      w.Tx(uf, "vIBSUF", Money(tot.vIBSUF));
      xmlNodePtr mun = w.El(ibs, "gIBSMun");
      w.Tx(mun, "vDif", Money(zero));
      w.Tx(mun, "vDevTrib", Money(zero));
      w.Tx(mun, "vIBSMun", Money(tot.vIBSMun));
      w.Tx(ibs, "vIBS", Money(tot.vIBS));
      w.Tx(ibs, "vCredPres", Money(zero));
      w.Tx(ibs, "vCredPresCondSus", Money(zero));
      xmlNodePtr cbs = w.El(g, "gCBS");
      w.Tx(cbs, "vDif", Money(zero));
      w.Tx(cbs, "vDevTrib", Money(zero));
      w.Tx(cbs, "vCBS", Money(tot.vCBS));
      w.Tx(cbs, "vCredPres", Money(zero));
      w.Tx(cbs, "vCredPresCondSus", Money(zero));
    }
    w.Tx(x, "vNFTot", Money(tot.vNFTot));
  }

  // transp
  x = w.El(inf, "transp");
  w.Tx(x, "modFrete", std::to_string(nota.modalidade_frete()));
  if (const auto& tr = nota.transportadora()) {
    xmlNodePtr g = w.El(x, "transporta");
    if (tr->cnpj && !tr->cnpj->empty()) w.Tx(g, tr->cnpj->size() == 11 ? "CPF" : "CNPJ", *tr->cnpj);
    w.Opt(g, "xNome", tr->xNome);
    w.Opt(g, "IE", tr->ie);
    w.Opt(g, "xEnder", tr->xEnder);
    w.Opt(g, "xMun", tr->xMun);
    w.Opt(g, "UF", tr->uf);
  }
  for (const Volume& v : nota.volumes()) {
    xmlNodePtr g = w.El(x, "vol");
    w.Opt(g, "qVol", v.qVol);
    w.Opt(g, "esp", v.esp);
    if (v.pesoL) w.Tx(g, "pesoL", v.pesoL->ToString(3));
    if (v.pesoB) w.Tx(g, "pesoB", v.pesoB->ToString(3));
  }

  // pag
  x = w.El(inf, "pag");
  for (const Pagamento& pg : nota.pagamentos()) {
    xmlNodePtr g = w.El(x, "detPag");
    w.Tx(g, "tPag", pg.tPag);
    w.Opt(g, "xPag", pg.xPag);
    w.Tx(g, "vPag", Money(pg.vPag));
    if (pg.tpIntegra) {
      xmlNodePtr card = w.El(g, "card");
      w.Tx(card, "tpIntegra", *pg.tpIntegra);
      w.Opt(card, "CNPJ", pg.cnpj);
      w.Opt(card, "tBand", pg.tBand);
      w.Opt(card, "cAut", pg.cAut);
    }
  }
  w.Tx(x, "vTroco", Money(nota.troco()));

  // infRespTec: written when the technical responsible has a CNPJ (the
  // layout's block is optional, and incomplete without one).
  if (const auto& rt = nota.responsavel_tecnico(); rt && !rt->cnpj.empty()) {
    auto written = serializar_responsavel_tecnico(*rt, "infRespTec", false);
    XmlDoc block = std::holds_alternative<XmlDoc>(written)
                       ? std::move(std::get<XmlDoc>(written))
                       : ParseXml(std::get<std::string>(written));
    xmlNodePtr copy = xmlDocCopyNode(block.root(), doc.get(), 1);
    xmlFreeNsList(copy->nsDef);  // the block takes the document's namespace
    copy->nsDef = nullptr;
    for (xmlNodePtr c = copy; c;) {  // every element into the NF-e namespace
      if (c->type == XML_ELEMENT_NODE) c->ns = ns;
      if (c->children) {
        c = c->children;
        continue;
      }
      while (c && c != copy && !c->next) c = c->parent;
      if (!c || c == copy) break;
      c = c->next;
    }
    xmlAddChild(inf, copy);
  }
  return doc;
}

}  // namespace nfe
