/*
 * Checks the nfeProc assembly against two replies that declare the protocol's namespace in
 * different places, then against input it must refuse. The good case compares the raw text first
 * and parses it again afterwards, so both the unchanged bytes and the namespaces of the result are
 * covered.
 */
#include "toolkit/nfe_proc.h"

#include <gtest/gtest.h>

#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace nfe {
namespace {

// An NFe as the signer writes it (default namespaces, no prefixes).
const char kNfe[] =
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" Id=\"NFe1\">"
    "<ide><xNome>P\xc3\xa3o &amp; Cia</xNome></ide></infNFe>"
    "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo><Reference URI=\"#NFe1\">"
    "<DigestValue> abc= </DigestValue></Reference></SignedInfo></Signature></NFe>";

// A query reply whose protNFe inherits the NF-e namespace, and one that
// declares it itself.
const char kInherited[] =
    "<retConsSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><cStat>100</cStat>"
    "<protNFe versao=\"4.00\"><infProt><digVal>abc=</digVal><nProt>1</nProt></infProt></protNFe>"
    "</retConsSitNFe>";
// The root has a prefix and a foreign namespace, so nothing in it can supply the NF-e namespace to
// protNFe.
const char kDeclared[] =
    "<a:ret xmlns:a=\"urn:x\"><protNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
    "versao=\"4.00\"><infProt><digVal>abc=</digVal></infProt></protNFe></a:ret>";

TEST(NfeProc, HoldsTheNfeByteForByteWhereverTheProtocolCameFrom) {
  for (const char* reply : {kInherited, kDeclared}) {
    SCOPED_TRACE(reply);
    XmlDoc doc = ParseXml(reply);
    xmlNodePtr prot = FindFirst(doc, "//nfe:protNFe");
    const std::string proc = MontarNfeProc(kNfe, prot);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(proc.rfind("<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">" +
                             std::string(kNfe) + "<protNFe",
                         0),
              0u)
        << proc;
    XmlDoc parsed = ParseXml(proc);
    xmlNodePtr p = FindChild(parsed.root(), "protNFe", kNfeNs);
    ASSERT_NE(p, nullptr) << proc;
    EXPECT_EQ(DigValDoProtocolo(p), "abc=");
    // The signature's digest is written with spaces around it in kNfe, so equality with the
    // protocol's value also depends on the trimming.
    EXPECT_EQ(DigestValueDaNFe(FindChild(parsed.root(), "NFe", kNfeNs)), "abc=");
    // libxml2 makes up prefixes starting with "default" when it reconciles an unprefixed
    // namespace; none may appear.
    EXPECT_EQ(proc.find("default"), std::string::npos);
  }
}

TEST(NfeProc, RefusesWhatIsNoProtocolOrNoNfe) {
  XmlDoc doc = ParseXml(kInherited);
  xmlNodePtr prot = FindFirst(doc, "//nfe:protNFe");
  EXPECT_THROW(MontarNfeProc(kNfe, nullptr), Error);
  // cStat has the right namespace but the wrong name; the element after it has the right name in a
  // foreign namespace.
  EXPECT_THROW(MontarNfeProc(kNfe, FindFirst(doc, "//nfe:cStat")), Error);
  XmlDoc other = ParseXml("<protNFe xmlns=\"urn:outro\"/>");
  EXPECT_THROW(MontarNfeProc(kNfe, other.root()), Error);
  // "<NFeX/>" shares the first four characters with a real NFe and is caught only by the check on
  // the fifth.
  for (const char* bad : {"", "<?xml version=\"1.0\"?><NFe/>", "<NFeX/>", " <NFe/>"})
    EXPECT_THROW(MontarNfeProc(bad, prot), Error) << bad;
  EXPECT_EQ(DigestValueDaNFe(nullptr), "");
  EXPECT_EQ(DigValDoProtocolo(FindFirst(doc, "//nfe:cStat")), "");
}

}  // namespace
}  // namespace nfe
