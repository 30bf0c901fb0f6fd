#include "toolkit/qrcode.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>

#include "toolkit/error.h"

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
  for (const auto& u : kUfs) {
    if (cuf == u.code) return u.uf;
  }
  throw Error("QR Code da NFC-e: código de UF (cUF) desconhecido: " + cuf);
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

std::string Sha1HexUpper(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw Error("QR Code da NFC-e: falha ao calcular o SHA-1");
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string HexLower(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Trimmed(std::string s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Required(const xmlNode* parent, const char* name) {
  xmlNodePtr n = FindChild(parent, name, kNfeNs);
  if (n == nullptr) throw Error(std::string("QR Code da NFC-e: elemento ") + name + " ausente");
  return Trimmed(NodeText(n));
}

// vNF in the form "123.45" (the layout allows "123" too).
std::string Valor2Casas(const std::string& v) {
  size_t dot = v.find('.');
  std::string inteiro = v.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : v.substr(dot + 1);
  if (!AllDigits(inteiro) || (dot != std::string::npos && !AllDigits(frac)) || frac.size() > 2) {
    throw Error("QR Code da NFC-e: vNF inválido: " + v);
  }
  while (frac.size() < 2) frac.push_back('0');
  return inteiro + "." + frac;
}

struct Partes {
  xmlNodePtr inf_nfe = nullptr;
  xmlNodePtr signature = nullptr;
  std::string qr_code;
  std::string url_chave;
};

Partes Montar(const XmlDoc& doc, const std::string& id_csc, const std::string& csc, bool online,
              const WebServices& ws) {
  Partes p;
  xmlNodePtr root = doc.root();
  if (root == nullptr || LocalName(root) != "NFe") {
    throw Error("QR Code da NFC-e: o documento não é uma NFe");
  }
  p.inf_nfe = FindChild(root, "infNFe", kNfeNs);
  if (p.inf_nfe == nullptr) throw Error("QR Code da NFC-e: elemento infNFe ausente");
  p.signature = FindChild(root, "Signature", kDsigNs);

  std::string id = Attribute(p.inf_nfe, "Id").value_or("");
  std::string chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : "";
  if (chave.size() != 44 || !AllDigits(chave)) {
    throw Error("QR Code da NFC-e: Id de infNFe inválido: " + id);
  }
  xmlNodePtr ide = FindChild(p.inf_nfe, "ide", kNfeNs);
  if (ide == nullptr) throw Error("QR Code da NFC-e: elemento ide ausente");
  if (Required(ide, "mod") != "65") {
    throw Error("QR Code da NFC-e: o documento não é uma NFC-e (modelo 65)");
  }
  std::string uf = UfDoCodigo(Required(ide, "cUF"));
  std::string tp_amb = Required(ide, "tpAmb");
  if (tp_amb != "1" && tp_amb != "2") throw Error("QR Code da NFC-e: tpAmb inválido: " + tp_amb);
  const bool homologacao = tp_amb == "2";

  std::string token = Trimmed(id_csc);
  if (!AllDigits(token)) {
    throw Error("QR Code da NFC-e: identificador do CSC inválido (deve ser numérico)");
  }
  size_t nz = token.find_first_not_of('0');
  if (nz == std::string::npos)
    throw Error("QR Code da NFC-e: identificador do CSC não pode ser zero");
  token = token.substr(nz);
  if (csc.empty()) throw Error("QR Code da NFC-e: CSC não informado");

  std::string dados = chave + "|2|" + tp_amb + "|";
  if (online) {
    dados += token;
  } else {
    std::string dh_emi = Required(ide, "dhEmi");
    if (dh_emi.size() < 10 || !std::isdigit(static_cast<unsigned char>(dh_emi[8])) ||
        !std::isdigit(static_cast<unsigned char>(dh_emi[9]))) {
      throw Error("QR Code da NFC-e: dhEmi inválido: " + dh_emi);
    }
    xmlNodePtr total = FindChild(p.inf_nfe, "total", kNfeNs);
    xmlNodePtr icms_tot = FindChild(total, "ICMSTot", kNfeNs);
    if (icms_tot == nullptr) throw Error("QR Code da NFC-e: elemento ICMSTot ausente");
    std::string v_nf = Valor2Casas(Required(icms_tot, "vNF"));
    xmlNodePtr digest = FindDescendant(p.signature, "DigestValue", kDsigNs);
    std::string dig_val = Trimmed(NodeText(digest));
    if (digest == nullptr || dig_val.empty()) {
      throw Error("QR Code da NFC-e: documento sem assinatura (DigestValue ausente)");
    }
    dados += dh_emi.substr(8, 2) + "|" + v_nf + "|" + HexLower(dig_val) + "|" + token;
  }
  std::string hash = Sha1HexUpper(dados + csc);
  p.qr_code = ws.UrlQrCode(uf, homologacao) + "?p=" + dados + "|" + hash;
  p.url_chave = ws.UrlChave(uf, homologacao);
  return p;
}

}  // namespace

std::string TextoQrCode(const XmlDoc& signed_doc, const std::string& id_csc, const std::string& csc,
                        bool online, const WebServices& ws) {
  return Montar(signed_doc, id_csc, csc, online, ws).qr_code;
}

XmlDoc AdicionarQrCode(XmlDoc signed_doc, const std::string& id_csc, const std::string& csc,
                       bool online, const WebServices& ws) {
  Partes p = Montar(signed_doc, id_csc, csc, online, ws);
  // A previous block is replaced; it lies outside the signed infNFe.
  RemoveNode(FindChild(signed_doc.root(), "infNFeSupl", kNfeNs));
  xmlNodePtr supl = xmlNewDocNode(signed_doc.get(), p.inf_nfe->ns, BAD_CAST "infNFeSupl", nullptr);
  if (supl == nullptr) throw Error("QR Code da NFC-e: memória insuficiente");
  xmlAddNextSibling(p.inf_nfe, supl);
  AddChildText(supl, "qrCode", p.qr_code);
  AddChildText(supl, "urlChave", p.url_chave);
  return signed_doc;
}

}  // namespace nfe
