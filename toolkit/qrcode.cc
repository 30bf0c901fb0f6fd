/*
 * Turns a signed NFC-e into its QR code URL and key look-up URL, and puts both into the document.
 * DaArvore reads the needed values from an element tree and DoTexto from raw text; both fill the
 * same Valores, so the checks and the layout live in Montar alone. Montar gives back Partes, which
 * the Adicionar functions insert right after infNFe, the place each reader reports. The content of
 * infNFe is left as it was signed, so its digest still holds. No state is kept between calls.
 */
#include "toolkit/qrcode.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "toolkit/error.h"
#include "toolkit/digest.h"
#include "toolkit/xml_canonico.h"

namespace nfe {

namespace {

// cUF (IBGE state code) to the state's two-letter code.
std::string UfDoCodigo(const std::string& cuf) {
  static const struct {
    const char* code;
    const char* uf;
  } kUfs[] = {{"11", "RO"}, {"12", "AC"}, {"13", "AM"}, {"14", "RR"}, {"15", "PA"}, {"16", "AP"},
              {"17", "TO"}, {"21", "MA"}, {"22", "PI"}, {"23", "CE"}, {"24", "RN"}, {"25", "PB"},
              {"26", "PE"}, {"27", "AL"}, {"28", "SE"}, {"29", "BA"}, {"31", "MG"}, {"32", "ES"},
              {"33", "RJ"}, {"35", "SP"}, {"41", "PR"}, {"42", "SC"}, {"43", "RS"}, {"50", "MS"},
              {"51", "MT"}, {"52", "GO"}, {"53", "DF"}};
  // The codes have gaps: 18 and 34, for instance, match no row and end in the throw below.
  for (const auto& u : kUfs) {
    if (cuf == u.code) return u.uf;
  }
  throw Error("QR Code da NFC-e: código de UF (cUF) desconhecido: " + cuf);
}

// False for an empty string, so callers need no separate check for a missing number. The loop
// variable is unsigned because isdigit is undefined for negative char values.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

std::string Trimmed(std::string s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  // Stopping at b keeps a string of nothing but spaces from running past its start; it comes out
  // empty.
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// vNF in the form "123.45" (the layout allows "123" too).
std::string Valor2Casas(const std::string& v) {
  size_t dot = v.find('.');
  std::string inteiro = v.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : v.substr(dot + 1);
  // "123" becomes "123.00" and "123.4" becomes "123.40". "123." and ".5" are refused because a dot
  // needs digits on both sides, and "1.234" because decimals are never rounded or cut.
  if (!AllDigits(inteiro) || (dot != std::string::npos && !AllDigits(frac)) || frac.size() > 2) {
    throw Error("QR Code da NFC-e: vNF inválido: " + v);
  }
  while (frac.size() < 2) frac.push_back('0');
  return inteiro + "." + frac;
}

// What the QR code reads from a signed NFC-e, wherever it reads it from.
struct Valores {
  std::string id;                    // infNFe's Id
  std::optional<std::string> mod, cuf, tp_amb, dh_emi, v_nf;  // nullopt: element absent
  std::optional<std::string> dig_val;                          // nullopt: unsigned
};

// Only an absent element fails here. One that is present but empty passes as "", and the format
// check that follows each use in Montar refuses it.
std::string Required(const std::optional<std::string>& v, const char* name) {
  if (!v) throw Error(std::string("QR Code da NFC-e: elemento ") + name + " ausente");
  return Trimmed(*v);
}

struct Partes {
  std::string qr_code;
  std::string url_chave;
};

// Checks the values and composes both URLs. dhEmi, vNF and the digest are asked for only in the
// off-line form, so the on-line form works without them.
Partes Montar(const Valores& v, const std::string& id_csc, const std::string& csc, bool online,
              const WebServices& ws) {
  Partes p;
  // The Id is "NFe" followed by the 44 digits of the access key; with any other prefix chave stays
  // empty and fails the length check.
  std::string chave = v.id.rfind("NFe", 0) == 0 ? v.id.substr(3) : "";
  if (chave.size() != 44 || !AllDigits(chave)) {
    throw Error("QR Code da NFC-e: Id de infNFe inválido: " + v.id);
  }
  if (Required(v.mod, "mod") != "65") {
    throw Error("QR Code da NFC-e: o documento não é uma NFC-e (modelo 65)");
  }
  std::string uf = UfDoCodigo(Required(v.cuf, "cUF"));
  std::string tp_amb = Required(v.tp_amb, "tpAmb");
  if (tp_amb != "1" && tp_amb != "2") throw Error("QR Code da NFC-e: tpAmb inválido: " + tp_amb);
  const bool homologacao = tp_amb == "2";

  std::string token = Trimmed(id_csc);
  // The message leaves out the value received, so a CSC passed in the identifier's place by
  // mistake is not shown.
  if (!AllDigits(token)) {
    throw Error("QR Code da NFC-e: identificador do CSC inválido (deve ser numérico)");
  }
  // "000001" gives nz = 5 and the token "1". For "000" nz is npos, which must be caught here
  // because substr(npos) would throw std::out_of_range instead of nfe::Error.
  size_t nz = token.find_first_not_of('0');
  if (nz == std::string::npos)
    throw Error("QR Code da NFC-e: identificador do CSC não pode ser zero");
  token = token.substr(nz);
  if (csc.empty()) throw Error("QR Code da NFC-e: CSC não informado");

  std::string dados = chave + "|2|" + tp_amb + "|";
  if (online) {
    dados += token;
  } else {
    std::string dh_emi = Required(v.dh_emi, "dhEmi");
    // Characters 8 and 9 are the day: "2026-12-07T10:20:30-03:00" gives "07". The length is tested
    // first so that both indexes exist.
    if (dh_emi.size() < 10 || !std::isdigit(static_cast<unsigned char>(dh_emi[8])) ||
        !std::isdigit(static_cast<unsigned char>(dh_emi[9]))) {
      throw Error("QR Code da NFC-e: dhEmi inválido: " + dh_emi);
    }
    std::string v_nf = Valor2Casas(Required(v.v_nf, "vNF"));
    std::string dig_val = Trimmed(v.dig_val.value_or(""));
    if (dig_val.empty()) {
      throw Error("QR Code da NFC-e: documento sem assinatura (DigestValue ausente)");
    }
    // The digest stays in its Base64 form and each of its characters is written as two hex digits,
    // so 28 characters become 56.
    dados += dh_emi.substr(8, 2) + "|" + v_nf + "|" + HexLower(dig_val) + "|" + token;
  }
  // The CSC is joined to a temporary, so dados stays free of it and can go into the URL below.
  // dados must be complete by now: whatever the URL shows before the hash has to be what was
  // hashed.
  std::string hash = HexUpper(Sha1(dados + csc));
  p.qr_code = ws.UrlQrCode(uf, homologacao) + "?p=" + dados + "|" + hash;
  p.url_chave = ws.UrlChave(uf, homologacao);
  return p;
}

// Keeps an absent element (nullopt) apart from an empty one, which lets Required name the one that
// is missing.
std::optional<std::string> TextOf(const xmlNode* parent, const char* name, const char* ns) {
  xmlNodePtr n = FindChild(parent, name, ns);
  if (n == nullptr) return std::nullopt;
  return NodeText(n);
}

// The values from a tree: root NFe holding infNFe and, once signed, Signature.
Valores DaArvore(const XmlDoc& doc, xmlNodePtr* inf_nfe) {
  xmlNodePtr root = doc.root();
  if (root == nullptr || LocalName(root) != "NFe") {
    throw Error("QR Code da NFC-e: o documento não é uma NFe");
  }
  xmlNodePtr inf = FindChild(root, "infNFe", kNfeNs);
  if (inf == nullptr) throw Error("QR Code da NFC-e: elemento infNFe ausente");
  *inf_nfe = inf;
  Valores v;
  // A missing Id becomes an empty string, which Montar refuses as an invalid key.
  v.id = Attribute(inf, "Id").value_or("");
  xmlNodePtr ide = FindChild(inf, "ide", kNfeNs);
  if (ide == nullptr) throw Error("QR Code da NFC-e: elemento ide ausente");
  v.mod = TextOf(ide, "mod", kNfeNs);
  v.cuf = TextOf(ide, "cUF", kNfeNs);
  v.tp_amb = TextOf(ide, "tpAmb", kNfeNs);
  v.dh_emi = TextOf(ide, "dhEmi", kNfeNs);
  xmlNodePtr icms_tot = FindChild(FindChild(inf, "total", kNfeNs), "ICMSTot", kNfeNs);
  // Without ICMSTot v_nf stays nullopt, which is an error only in the off-line form.
  if (icms_tot != nullptr) v.v_nf = TextOf(icms_tot, "vNF", kNfeNs);
  xmlNodePtr digest = FindDescendant(FindChild(root, "Signature", kDsigNs), "DigestValue", kDsigNs);
  if (digest != nullptr) v.dig_val = NodeText(digest);
  return v;
}

// The span of an element `name` in xml[from, to): from its start tag to past
// its end tag; npos when there is none. The first such element, or with
// `last` the last one, found from the end (cheaper for a short element near
// the end of the range).
std::pair<size_t, size_t> Span(std::string_view xml, std::string_view name, size_t from,
                               size_t to, bool last = false) {
  constexpr std::pair<size_t, size_t> kNone{std::string_view::npos, std::string_view::npos};
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  // Clamped so that indexes below `to` exist; cutting the range there also keeps a closing tag
  // beyond it from being matched.
  to = std::min(to, xml.size());
  const std::string_view range = xml.substr(0, to);
  if (last) {
    const size_t end = range.rfind(close);
    if (end == std::string_view::npos || end < from) return kNone;
    // Walks back from the end tag to the nearest start tag of exactly this name. The at == 0 test
    // matters: at - 1 would wrap round to npos and restart the search from the back, without end.
    for (size_t at = range.rfind(open, end); at != std::string_view::npos && at >= from;
         at = at == 0 ? std::string_view::npos : range.rfind(open, at - 1)) {
      const size_t after = at + open.size();
      // The character after the name must end it, or "<mod" would also match "<modFrete>". It
      // exists without a bounds check because the end tag lies further on.
      if (xml[after] == '>' || xml[after] == ' ') return {at, end + close.size()};
    }
    return kNone;
  }
  for (size_t at = range.find(open, from); at != std::string_view::npos;
       at = range.find(open, at + 1)) {
    const size_t after = at + open.size();
    // Here a match may touch the end of the range, so the bound is tested before the character is
    // read.
    if (after < to && (xml[after] == '>' || xml[after] == ' ')) {
      const size_t end = range.find(close, after);
      if (end == std::string_view::npos) break;
      return {at, end + close.size()};
    }
  }
  return kNone;
}

// The text of a leaf element in xml[span): written by our serializer and
// signer, whose values here hold nothing escaped.
std::optional<std::string> LeafText(std::string_view xml, std::string_view name,
                                    std::pair<size_t, size_t> span) {
  if (span.first == std::string_view::npos) return std::nullopt;
  auto [at, end] = Span(xml, name, span.first, span.second);
  if (at == std::string_view::npos) return std::nullopt;
  // `end` lies past "</name>", which is name.size() + 3 long. For "<mod>65</mod>" at 0, content is
  // 5 and end is 13, so the length is 13 - 3 - 3 - 5 = 2, giving "65".
  const size_t content = xml.find('>', at) + 1;
  return std::string(xml.substr(content, end - name.size() - 3 - content));
}

// The values from the text of a signed NFC-e (NFe holding infNFe, then the
// Signature), and where infNFe ends.
Valores DoTexto(std::string_view xml, size_t* inf_end) {
  const std::string_view root_close = "</NFe>";
  // The size test comes before xml[4] and the substr, which need at least five and six characters.
  // The character after "<NFe" rules out longer names.
  if (xml.rfind("<NFe", 0) != 0 || xml.size() < 10 || (xml[4] != ' ' && xml[4] != '>') ||
      xml.substr(xml.size() - root_close.size()) != root_close) {
    throw Error("QR Code da NFC-e: o documento não é uma NFe");
  }
  // infNFe is the first child, and what follows it (the Signature) is short:
  // its start tag is found from the front, its end tag from the back.
  const size_t inf_at = xml.find("<infNFe ");
  const size_t inf_close = xml.rfind("</infNFe>");
  if (inf_at == std::string_view::npos || inf_close == std::string_view::npos ||
      inf_close < inf_at) {
    throw Error("QR Code da NFC-e: elemento infNFe ausente");
  }
  const std::pair<size_t, size_t> inf{inf_at, inf_close + 9};
  *inf_end = inf.second;
  Valores v;
  // The search for Id is confined to the start tag, so an Id further inside the element is not
  // picked up.
  const std::string_view tag = xml.substr(inf.first, xml.find('>', inf.first) - inf.first);
  if (size_t at = tag.find(" Id=\""); at != std::string_view::npos) {
    v.id = std::string(tag.substr(at + 5, tag.find('"', at + 5) - at - 5));
  }
  auto ide = Span(xml, "ide", inf.first, inf.second);  // the first block
  if (ide.first == std::string_view::npos) throw Error("QR Code da NFC-e: elemento ide ausente");
  v.mod = LeafText(xml, "mod", ide);
  v.cuf = LeafText(xml, "cUF", ide);
  v.tp_amb = LeafText(xml, "tpAmb", ide);
  v.dh_emi = LeafText(xml, "dhEmi", ide);
  // The totals come after every item, near infNFe's end.
  v.v_nf = LeafText(xml, "vNF", Span(xml, "ICMSTot", inf.first, inf.second, true));
  // Searched from infNFe's end onwards, so nothing inside infNFe can pass for the signature.
  v.dig_val = LeafText(xml, "DigestValue", Span(xml, "Signature", inf.second, xml.size()));
  return v;
}

}  // namespace

std::string TextoQrCode(const XmlDoc& signed_doc, const std::string& id_csc, const std::string& csc,
                        bool online, const WebServices& ws) {
  // DaArvore has to report infNFe, but nothing is inserted here, so the pointer goes unused.
  xmlNodePtr inf = nullptr;
  return Montar(DaArvore(signed_doc, &inf), id_csc, csc, online, ws).qr_code;
}

XmlDoc AdicionarQrCode(XmlDoc signed_doc, const std::string& id_csc, const std::string& csc,
                       bool online, const WebServices& ws) {
  xmlNodePtr inf = nullptr;
  Partes p = Montar(DaArvore(signed_doc, &inf), id_csc, csc, online, ws);
  // A previous block is replaced; it lies outside the signed infNFe.
  RemoveNode(FindChild(signed_doc.root(), "infNFeSupl", kNfeNs));
  // The new element points at infNFe's own namespace object, which puts it in the same namespace.
  xmlNodePtr supl = xmlNewDocNode(signed_doc.get(), inf->ns, BAD_CAST "infNFeSupl", nullptr);
  if (supl == nullptr) throw Error("QR Code da NFC-e: memória insuficiente");
  // Linked in before its children are added: from here the tree owns the node, so a failure below
  // does not leave it unowned.
  xmlAddNextSibling(inf, supl);
  AddChildText(supl, "qrCode", p.qr_code);
  AddChildText(supl, "urlChave", p.url_chave);
  return signed_doc;
}

std::string AdicionarQrCodeTexto(std::string signed_xml, const std::string& id_csc,
                                 const std::string& csc, bool online, const WebServices& ws) {
  size_t inf_end = 0;
  Partes p = Montar(DoTexto(signed_xml, &inf_end), id_csc, csc, online, ws);
  // The search starts at inf_end, so erasing an old block moves only text behind that point and
  // inf_end stays right for the insert below. The values in p are copies and do not depend on the
  // text being changed.
  auto old = Span(signed_xml, "infNFeSupl", inf_end, signed_xml.size());
  if (old.first != std::string::npos) signed_xml.erase(old.first, old.second - old.first);
  std::string supl;
  EscritorCanonico w(supl);
  w.Open("infNFeSupl");
  w.Tx("qrCode", p.qr_code);
  w.Tx("urlChave", p.url_chave);
  w.Close();
  signed_xml.insert(inf_end, supl);
  return signed_xml;
}

}  // namespace nfe
