#include "toolkit/serializer.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "toolkit/error.h"
#include "toolkit/xml_canonico.h"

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

// Writes the elements of one document, in document order and in canonical
// form. A Node stands for an element written earlier; writing into it closes
// the elements opened after it, so each group reads like the tree it makes.
// Writing into an element already closed is a fault of the writer's caller
// and throws.
struct Node {
  size_t depth = 0;  // 0: outside every element
  uint64_t serial = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out) : w_(out) {}
  Node El(Node parent, std::string_view name,
          std::initializer_list<EscritorCanonico::Atributo> attrs = {},
          std::string_view xmlns = {}) {
    Enter(parent);
    w_.Open(name, attrs, xmlns);
    open_.push_back(++serial_);
    return Node{open_.size(), serial_};
  }
  void Tx(Node parent, std::string_view name, std::string_view text) {
    Enter(parent);
    w_.Tx(name, text);
  }
  void Opt(Node parent, std::string_view name, const std::optional<std::string>& text) {
    if (text && !text->empty()) Tx(parent, name, *text);
  }
  // Appends a block already written in canonical form.
  void Raw(Node parent, std::string_view canonical) {
    Enter(parent);
    w_.Raw(canonical);
  }
  void End() { Enter(Node{}); }

 private:
  void Enter(Node parent) {
    if (parent.depth > open_.size() ||
        (parent.depth > 0 && open_[parent.depth - 1] != parent.serial)) {
      throw Error("Falha interna ao serializar a NF-e: bloco escrito fora de ordem");
    }
    while (open_.size() > parent.depth) {
      w_.Close();
      open_.pop_back();
    }
  }
  EscritorCanonico w_;
  std::vector<uint64_t> open_;  // serial of each open element, outermost first
  uint64_t serial_ = 0;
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

void WriteIcms(Writer& w, Node imposto, const Icms& icms, size_t n) {
  Node group = w.El(imposto, "ICMS");
  const std::string& c = icms.codigo;
  auto node = [&](const char* name) {
    Node g = w.El(group, name);
    w.Tx(g, "orig", icms.orig);
    w.Tx(g, icms.simples_nacional ? "CSOSN" : "CST", c);
    return g;
  };
  auto own_values = [&](Node g, bool reduction) {
    w.Tx(g, "modBC", "3");
    if (reduction) w.Tx(g, "pRedBC", Places(Required(icms.pRedBC, "pRedBC", icms, n), 2, 4));
    w.Tx(g, "vBC", Money(icms.vBC));
    w.Tx(g, "pICMS", Places(icms.pICMS, 2, 4));
    w.Tx(g, "vICMS", Money(icms.vICMS));
  };
  auto st_values = [&](Node g) {
    w.Tx(g, "modBCST", icms.modBCST);
    if (icms.pMVAST) w.Tx(g, "pMVAST", Places(*icms.pMVAST, 2, 4));
    if (icms.pRedBCST) w.Tx(g, "pRedBCST", Places(*icms.pRedBCST, 2, 4));
    w.Tx(g, "vBCST", Money(Required(icms.vBCST, "vBCST", icms, n)));
    w.Tx(g, "pICMSST", Places(Required(icms.pICMSST, "pICMSST", icms, n), 2, 4));
    w.Tx(g, "vICMSST", Money(Required(icms.vICMSST, "vICMSST", icms, n)));
  };
  auto retained = [&](Node g) {
    if (!icms.vBCSTRet || !icms.pST || !icms.vICMSSTRet) return;
    w.Tx(g, "vBCSTRet", Money(*icms.vBCSTRet));
    w.Tx(g, "pST", Places(*icms.pST, 2, 4));
    if (icms.vICMSSubstituto) w.Tx(g, "vICMSSubstituto", Money(*icms.vICMSSubstituto));
    w.Tx(g, "vICMSSTRet", Money(*icms.vICMSSTRet));
  };
  bool any_value = !icms.vBC.IsZero() || !icms.pICMS.IsZero() || !icms.vICMS.IsZero();
  if (icms.simples_nacional) {
    if (c == "101") {
      Node g = node("ICMSSN101");
      w.Tx(g, "pCredSN", Places(icms.pICMS, 2, 4));
      w.Tx(g, "vCredICMSSN", Money(icms.vICMS));
    } else if (c == "102" || c == "103" || c == "300" || c == "400") {
      node("ICMSSN102");
    } else if (c == "201") {
      Node g = node("ICMSSN201");
      st_values(g);
      w.Tx(g, "pCredSN", Places(Required(icms.pCredSN, "pCredSN", icms, n), 2, 4));
      w.Tx(g, "vCredICMSSN", Money(Required(icms.vCredICMSSN, "vCredICMSSN", icms, n)));
    } else if (c == "202" || c == "203") {
      st_values(node("ICMSSN202"));
    } else if (c == "500") {
      retained(node("ICMSSN500"));
    } else if (c == "900") {
      Node g = node("ICMSSN900");
      if (any_value) own_values(g, false);
    } else {
      throw Error("CSOSN inválido: '" + c + "'" + ItemRef(n));
    }
    return;
  }
  if (c == "00") {
    own_values(node("ICMS00"), false);
  } else if (c == "10") {
    Node g = node("ICMS10");
    own_values(g, false);
    st_values(g);
  } else if (c == "20") {
    own_values(node("ICMS20"), true);
  } else if (c == "30") {
    st_values(node("ICMS30"));
  } else if (c == "40" || c == "41" || c == "50") {
    node("ICMS40");
  } else if (c == "51") {
    Node g = node("ICMS51");
    if (any_value) own_values(g, false);
  } else if (c == "60") {
    retained(node("ICMS60"));
  } else if (c == "70") {
    Node g = node("ICMS70");
    own_values(g, true);
    st_values(g);
  } else if (c == "90") {
    Node g = node("ICMS90");
    if (any_value) own_values(g, false);
  } else if (c == "02" || c == "15" || c == "53" || c == "61") {
    throw Error("CST de ICMS " + c + " exige valores de monofasia, que a venda não informa" +
                ItemRef(n));
  } else {
    throw Error("CST de ICMS inválido: '" + c + "'" + ItemRef(n));
  }
}

void WritePisCofins(Writer& w, Node imposto, const PisCofins& t, bool pis, size_t n) {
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

void WriteIpi(Writer& w, Node imposto, const Ipi& ipi, size_t n) {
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

void WriteIbsCbs(Writer& w, Node imposto, const Item& item, size_t n) {
  const std::string& cclass = *item.cClassTrib;
  if (cclass.size() != 6 || !IsDigits(cclass)) {
    throw Error("cClassTrib inválido: '" + cclass + "' (são esperados 6 dígitos)" + ItemRef(n));
  }
  Node g = w.El(imposto, "IBSCBS");
  w.Tx(g, "CST", cclass.substr(0, 3));
  w.Tx(g, "cClassTrib", cclass);
  if (!item.ibscbs) return;
  const IbsCbs& v = *item.ibscbs;
  Node amounts = w.El(g, "gIBSCBS");
  w.Tx(amounts, "vBC", Money(v.vBC));
  Node uf = w.El(amounts, "gIBSUF");
  w.Tx(uf, "pIBSUF", Places(v.pIBSUF, 2, 4));
  w.Tx(uf, "vIBSUF", Money(v.vIBSUF));
  Node mun = w.El(amounts, "gIBSMun");
  w.Tx(mun, "pIBSMun", Places(v.pIBSMun, 2, 4));
  w.Tx(mun, "vIBSMun", Money(v.vIBSMun));
  w.Tx(amounts, "vIBS", Money(v.vIBS));
  Node cbs = w.El(amounts, "gCBS");
  w.Tx(cbs, "pCBS", Places(v.pCBS, 2, 4));
  w.Tx(cbs, "vCBS", Money(v.vCBS));
}

// A block written by a replaceable writer, into the document's namespace:
// elements under their local names (the default namespace they inherit),
// attributes without namespace, text; comments and processing instructions
// are left out.
void WriteBlock(EscritorCanonico& w, const xmlNode* element) {
  std::vector<std::string> values;
  std::vector<EscritorCanonico::Atributo> attrs;
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    values.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  size_t i = 0;
  for (const xmlAttr* a = element->properties; a != nullptr; a = a->next) {
    attrs.emplace_back(reinterpret_cast<const char*>(a->name), values[i++]);
  }
  w.Open(reinterpret_cast<const char*>(element->name), attrs);
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      WriteBlock(w, c);
    } else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
               c->content != nullptr) {
      w.Text(reinterpret_cast<const char*>(c->content));
    }
  }
  w.Close();
}

}  // namespace

SerializacaoNFe::SerializacaoNFe(FonteDados& fonte, bool homologacao,
                                 std::optional<std::string> so_contingencia,
                                 const TabelaMunicipios& municipios)
    : fonte_(fonte),
      homologacao_(homologacao),
      so_contingencia_(std::move(so_contingencia)),
      municipios_(municipios) {}

std::string SerializacaoNFe::exportar_texto() {
  std::vector<const NotaFiscal*> notas;
  auto entidades = fonte_.Listar("NotaFiscal");
  for (const auto& e : entidades) {
    if (auto* n = dynamic_cast<const NotaFiscal*>(e.get())) notas.push_back(n);
  }
  if (notas.empty()) throw Error("Nenhuma NF-e na fonte de dados para serializar");
  std::string result;
  if (notas.size() == 1) {
    result = serializar_nota_texto(*notas.front());
  } else {
    result = "<lote xmlns=\"" + std::string(kNfeNs) + "\">";
    for (const NotaFiscal* n : notas) result += serializar_nota_texto(*n);
    result += "</lote>";
  }
  fonte_.Limpar();
  return result;
}

XmlDoc SerializacaoNFe::exportar_lote() { return ParseXml(exportar_texto()); }

XmlDoc SerializacaoNFe::serializar_nota(const NotaFiscal& nota) {
  return ParseXml(serializar_nota_texto(nota));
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
  auto add = [&](const char* name, const std::string& text) {
    xmlNewTextChild(root, nullptr, BAD_CAST name, BAD_CAST text.c_str());
  };
  add("CNPJ", dados.cnpj);
  add("xContato", dados.xContato);
  add("email", dados.email);
  add("fone", dados.fone);
  if (dados.idCSRT && !dados.idCSRT->empty()) add("idCSRT", *dados.idCSRT);
  if (dados.hashCSRT && !dados.hashCSRT->empty()) add("hashCSRT", *dados.hashCSRT);
  return EntregarElemento(std::move(doc), como_texto);
}

std::string SerializacaoNFe::serializar_nota_texto(const NotaFiscal& nota) {
  const Identificacao& ide = nota.ide();
  const bool nfce = ide.mod == "65";
  const std::string chave = nota.chave_acesso();  // validates every key component
  const std::string id = "NFe" + chave;

  std::string out;
  out.reserve(16384);
  Writer w(out);
  // infNFe repeats the namespace it inherits, as the canonical form of a
  // "#Id" reference to it declares it: its bytes are then that form.
  Node root = w.El(Node{}, "NFe", {}, kNfeNs);
  Node inf = w.El(root, "infNFe", {{"versao", "4.00"}, {"Id", id}}, kNfeNs);

  const Emitente& emit = nota.emitente();
  const Endereco& ender_emit = emit.endereco;
  const std::string emit_uf = ender_emit.uf.value_or(ide.uf);
  auto lookup = [&](const std::optional<std::string>& cidade, const std::string& uf) {
    return municipios_.CodigoOuErro(cidade.value_or(""), uf);
  };

  // ide
  Node x = w.El(inf, "ide");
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
  Node e = w.El(x, "enderEmit");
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
    const std::string n_item = std::to_string(n);
    Node det = w.El(inf, "det", {{"nItem", n_item}});
    const Produto& p = item.prod;
    Node pr = w.El(det, "prod");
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

    Node imp = w.El(det, "imposto");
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
  Node t = w.El(x, "ICMSTot");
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
    Node g = w.El(x, "IBSCBSTot");
    w.Tx(g, "vBCIBSCBS", Money(tot.vBCIBSCBS));
    if (tot.ibscbs_valores) {
      Node ibs = w.El(g, "gIBS");
      Node uf = w.El(ibs, "gIBSUF");
      w.Tx(uf, "vDif", Money(zero));
      w.Tx(uf, "vDevTrib", Money(zero));
      w.Tx(uf, "vIBSUF", Money(tot.vIBSUF));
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
    w.Tx(x, "vNFTot", Money(tot.vNFTot));
  }

  // transp
  x = w.El(inf, "transp");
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
  for (const Volume& v : nota.volumes()) {
    Node g = w.El(x, "vol");
    w.Opt(g, "qVol", v.qVol);
    w.Opt(g, "esp", v.esp);
    if (v.pesoL) w.Tx(g, "pesoL", v.pesoL->ToString(3));
    if (v.pesoB) w.Tx(g, "pesoB", v.pesoB->ToString(3));
  }

  // pag
  x = w.El(inf, "pag");
  for (const Pagamento& pg : nota.pagamentos()) {
    Node g = w.El(x, "detPag");
    w.Tx(g, "tPag", pg.tPag);
    w.Opt(g, "xPag", pg.xPag);
    w.Tx(g, "vPag", Money(pg.vPag));
    if (pg.tpIntegra) {
      Node card = w.El(g, "card");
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
    std::string text;
    EscritorCanonico block_writer(text);
    WriteBlock(block_writer, block.root());
    w.Raw(inf, text);
  }
  w.End();
  return out;
}

}  // namespace nfe
