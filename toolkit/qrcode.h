// The NFC-e QR code, version 2 (with the taxpayer's CSC).
//
// AdicionarQrCode takes a signed NFC-e (root NFe holding infNFe and
// Signature) and inserts, between infNFe and Signature,
//   <infNFeSupl><qrCode>...</qrCode><urlChave>...</urlChave></infNFeSupl>
// in the NF-e namespace. It reads cUF, tpAmb, dhEmi, vNF and the access key
// from the document, and for the off-line form the signature's DigestValue.
//   on-line:  {urlQR}?p={key}|2|{tpAmb}|{cIdToken}|{hash}
//   off-line: {urlQR}?p={key}|2|{tpAmb}|{dd}|{vNF}|{digVal}|{cIdToken}|{hash}
// cIdToken is the CSC identifier without leading zeros; dd the day of dhEmi;
// vNF with two decimals; digVal the DigestValue's Base64 text in hexadecimal
// (two lower-case digits per character); hash the upper-case hexadecimal SHA-1
// of the text after "p=" up to cIdToken immediately followed by the CSC.
// urlQR and urlChave come from the WebServices table for the state and tpAmb.
//
// The CSC is a secret: it enters only the hash and never a message. Failures
// (not an NFC-e, unsigned document, missing or malformed values, an invalid CSC
// identifier, a state without QR-code address) throw nfe::Error. Stateless and
// thread-safe; the document is modified in place and given back.
#ifndef NFE_TOOLKIT_QRCODE_H_
#define NFE_TOOLKIT_QRCODE_H_

#include <string>

#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace nfe {

XmlDoc AdicionarQrCode(XmlDoc signed_doc, const std::string& id_csc, const std::string& csc,
                       bool online, const WebServices& ws);

// The same for a signed NFC-e given as text (as AssinaturaA1::AssinarTexto
// gives it): the block is written right after infNFe's end tag, and nothing
// is parsed. The values are read from the leaf elements of the text, as the
// serializer and the signer write them.
std::string AdicionarQrCodeTexto(std::string signed_xml, const std::string& id_csc,
                                 const std::string& csc, bool online, const WebServices& ws);

// The qrCode text alone, as AdicionarQrCode would write it.
std::string TextoQrCode(const XmlDoc& signed_doc, const std::string& id_csc, const std::string& csc,
                        bool online, const WebServices& ws);

}  // namespace nfe

#endif  // NFE_TOOLKIT_QRCODE_H_
