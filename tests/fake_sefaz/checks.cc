/*
 * Judges received XML by schema and by enveloped signature, reporting both as text in which empty
 * means passed. The authorization and event code calls the two checks itself and turns the text
 * into a rejection, while CheckSchema only records it.
 */
#include "tests/fake_sefaz/checks.h"

#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/state.h"

namespace korvana::fake_sefaz {

std::unique_ptr<Checker> g_checker;

Checker::Checker(const std::string& dir)
    : schemas_(nfe::SchemasNFe::CarregarArquivos(
          dir, {"enviNFe_v4.00.xsd", "consReciNFe_v4.00.xsd", "consSitNFe_v4.00.xsd",
                "envEventoCancNFe_v1.00.xsd", "envCCe_v1.00.xsd", "envEvento_v1.00.xsd",
                "inutNFe_v4.00.xsd", "consStatServ_v4.00.xsd"})) {}

std::string Checker::Validate(const nfe::XmlDoc& doc, const std::string& xsd) const {
  const std::optional<nfe::ErroSchema> erro = schemas_.ValidarCom(doc, xsd);
  return erro ? erro->mensagem : "";
}

std::string Checker::VerifySignature(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNodePtr inf = FirstElement(root);
  if (!inf || !xmlHasProp(inf, BAD_CAST "Id")) return "no Id on the signed element";
  std::string id = Attr(inf, "Id");
  // Registers Id as an XML ID, since no DTD declares it; without this xmlsec could not resolve the
  // "#..." reference to the element.
  xmlAddID(nullptr, doc, BAD_CAST id.c_str(), xmlHasProp(inf, BAD_CAST "Id"));
  xmlNodePtr sig = xmlSecFindNode(root, xmlSecNodeSignature, xmlSecDSigNs);
  if (!sig) return "no Signature";
  if (sig->parent != root || xmlNextElementSibling(sig)) return "Signature not last child";
  xmlNodePtr ref = Find(sig, "Reference");
  // Ties the signature to the info element found above, so one that covers some other element does
  // not pass.
  if (!ref || Attr(ref, "URI") != "#" + id) return "Reference URI does not name " + id;
  xmlSecKeysMngrPtr mngr = xmlSecKeysMngrCreate();
  std::string err;
  if (!mngr || xmlSecCryptoAppDefaultKeysMngrInit(mngr) < 0) {
    err = "keys manager";
  } else {
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(mngr);
    // The certificate's chain is not judged, so test certificates need no trusted root; the digest
    // and signature value still are.
    ctx->keyInfoReadCtx.flags |= XMLSEC_KEYINFO_FLAGS_X509DATA_DONT_VERIFY_CERTS;
    // A negative result means processing broke down. A mismatch still returns normally and shows
    // only in ctx->status, so both tests are needed.
    if (xmlSecDSigCtxVerify(ctx, sig) < 0)
      err = "signature could not be processed";
    else if (ctx->status != xmlSecDSigStatusSucceeded)
      err = "signature differs from the computed one";
    xmlSecDSigCtxDestroy(ctx);
  }
  if (mngr) xmlSecKeysMngrDestroy(mngr);
  return err;
}

void CheckSchema(xmlNodePtr msg, const std::string& xsd, const std::string& what) {
  if (!g_checks) return;
  Doc own = Standalone(msg);
  std::string err = g_checker->Validate(own, xsd);
  if (!err.empty()) CheckFailure("schema " + what + ": " + err);
}

}  // namespace korvana::fake_sefaz
