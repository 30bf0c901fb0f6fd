/*
 * Joins a signed NFe and its protocol into one nfeProc by string concatenation, and reads the
 * digest out of either part. Only the protocol passes through the XML serializer; the NFe text is
 * checked at its opening tag and appended untouched. The digest readers walk a fixed path of
 * namespaced children and trim what they find, so their results can be compared directly.
 */
#include "toolkit/nfe_proc.h"

#include <cstring>

#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace nfe {
namespace {

// For " abc= " the first kept index is 1 and the last is 4, so four characters remain. Blank text
// returns early, as it has no such index.
std::string Aparado(const std::string& s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool EmNamespaceNfe(const xmlNode* n) {
  return n && n->ns && n->ns->href &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), kNfeNs) == 0;
}

}  // namespace

std::string MontarNfeProc(std::string_view nfe_xml, const xmlNode* prot) {
  if (prot == nullptr || LocalName(prot) != "protNFe" || !EmNamespaceNfe(prot))
    throw Error("nfeProc: protocolo ausente ou fora do namespace da NF-e");
  // The NFe's own text must open with its element (no declaration, no
  // leading text): it goes into nfeProc as it is.
  if (nfe_xml.rfind("<NFe", 0) != 0 || nfe_xml.size() < 5 ||
      (nfe_xml[4] != ' ' && nfe_xml[4] != '>'))
    throw Error("nfeProc: o documento enviado não é um elemento NFe");
  std::string out;
  const std::string protocolo = SerializeNode(prot);
  // The fixed text around the two parts takes 76 characters, so 96 spare ones avoid a
  // reallocation.
  out.reserve(nfe_xml.size() + protocolo.size() + 96);
  out += "<nfeProc xmlns=\"";
  out += kNfeNs;
  out += "\" versao=\"4.00\">";
  out += nfe_xml;
  out += protocolo;
  out += "</nfeProc>";
  return out;
}

std::string DigestValueDaNFe(const xmlNode* nfe) {
  const xmlNode* sig = FindChild(nfe, "Signature", kDsigNs);
  const xmlNode* info = FindChild(sig, "SignedInfo", kDsigNs);
  const xmlNode* ref = FindChild(info, "Reference", kDsigNs);
  return Aparado(NodeText(FindChild(ref, "DigestValue", kDsigNs)));
}

std::string DigValDoProtocolo(const xmlNode* prot) {
  return Aparado(NodeText(FindChild(FindChild(prot, "infProt", kNfeNs), "digVal", kNfeNs)));
}

}  // namespace nfe
