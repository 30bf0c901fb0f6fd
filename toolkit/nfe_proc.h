// The authorized document, nfeProc: the NFe exactly as it was signed and
// sent, followed by SEFAZ's protocol (protNFe), and the two digests that
// tell whether a protocol belongs to that very version of the document.
//
// The nfeProc is assembled as text: the NFe's bytes go in unchanged, so its
// signature still verifies wherever the protocol came from (an authorization
// answer or a note query whose protNFe inherits its namespace from the
// enclosing reply). Nothing here copies or reconciles element trees.
//
// Pure functions; safe from any thread.
#ifndef NFE_TOOLKIT_NFE_PROC_H_
#define NFE_TOOLKIT_NFE_PROC_H_

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace nfe {

// "<nfeProc xmlns=NF-e versao="4.00">" + `nfe_xml` (the NFe text as sent,
// unchanged) + the protNFe element `prot` (written with the namespaces it
// uses declared on it) + "</nfeProc>". Throws nfe::Error when `prot` is null
// or is not a protNFe element of the NF-e namespace, or when `nfe_xml` is
// not an NFe element's text.
std::string MontarNfeProc(std::string_view nfe_xml, const xmlNode* prot);

// The DigestValue of the document's own signature (the Signature child of
// the NFe element `nfe`), without surrounding white space; "" when it has none.
std::string DigestValueDaNFe(const xmlNode* nfe);

// The digVal of a protNFe element (infProt/digVal), without surrounding
// white space; "" when it has none.
std::string DigValDoProtocolo(const xmlNode* prot);

}  // namespace nfe

#endif  // NFE_TOOLKIT_NFE_PROC_H_
