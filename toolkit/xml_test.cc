#include "toolkit/xml.h"

#include <gtest/gtest.h>
#include <libxml/c14n.h>

#include "tests/testing.h"
#include "toolkit/error.h"

namespace nfe {
namespace {

using korvana::testing::TempDir;
using korvana::testing::WriteFile;

constexpr char kNfe[] =
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe123\" versao=\"4.00\">"
    "<ide><cUF>29</cUF><natOp>Venda de mercadoria &amp; servi\xc3\xa7o</natOp></ide>"
    "<emit><xNome>Jos\xc3\xa9 &lt;ME&gt;</xNome></emit><det nItem=\"1\"/><det nItem=\"2\"/>"
    "</infNFe></NFe>";

TEST(Xml, ParseSerializeRoundTripKeepsTextExactly) {
  XmlDoc doc = ParseXml(kNfe);
  EXPECT_EQ(SerializeXml(doc), kNfe);
  // A declaration in the input is not repeated, nor is whitespace added.
  XmlDoc with_decl = ParseXml(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kNfe);
  EXPECT_EQ(SerializeXml(with_decl), kNfe);
}

TEST(Xml, LookupsByNamespaceAndLocalName) {
  XmlDoc doc = ParseXml(kNfe);
  xmlNodePtr inf = FindFirst(doc, "//nfe:infNFe");
  ASSERT_NE(inf, nullptr);
  EXPECT_EQ(Attribute(inf, "Id"), "NFe123");
  EXPECT_EQ(Attribute(inf, "nada"), std::nullopt);
  EXPECT_EQ(FindFirst(doc, "//infNFe"), nullptr);  // no namespace: no match
  EXPECT_EQ(FindFirst(doc, "//*[local-name()='infNFe']"), inf);
  EXPECT_EQ(TextAt(inf, "nfe:ide/nfe:natOp"), "Venda de mercadoria & servi\xc3\xa7o");
  EXPECT_EQ(TextAt(inf, "nfe:ide/nfe:xJust"), std::nullopt);
  EXPECT_EQ(FindAll(inf, "nfe:det").size(), 2u);
  EXPECT_EQ(FindDescendant(doc.root(), "cUF"), FindFirst(doc, "//nfe:cUF"));
  EXPECT_EQ(FindDescendant(doc.root(), "cUF", "urn:outro"), nullptr);
  EXPECT_EQ(FindChild(doc.root(), "infNFe", kNfeNs), inf);
  EXPECT_EQ(NodeText(FindChild(inf, "emit")), "Jos\xc3\xa9 <ME>");
  EXPECT_THROW(FindFirst(doc, "//nfe:["), Error);
}

TEST(Xml, NodeBelowRootSerializesWithItsNamespace) {
  XmlDoc doc = ParseXml(kNfe);
  xmlNodePtr ide = FindFirst(doc, "//nfe:ide");
  const std::string expected =
      "<ide xmlns=\"http://www.portalfiscal.inf.br/nfe\"><cUF>29</cUF><natOp>Venda de mercadoria "
      "&amp; servi\xc3\xa7o</natOp></ide>";
  EXPECT_EQ(SerializeNode(ide), expected);
  XmlDoc copy = DocFromNode(ide);
  EXPECT_EQ(SerializeXml(copy), expected);
  EXPECT_NE(FindFirst(copy, "/nfe:ide/nfe:cUF"), nullptr);
  // The copy is independent of the original.
  RemoveNode(FindFirst(doc, "//nfe:ide"));
  EXPECT_EQ(SerializeXml(copy), expected);
}

TEST(Xml, BuildingHelpersEscapeText) {
  XmlDoc doc = ParseXml("<a xmlns=\"urn:x\"/>");
  AddChildText(doc.root(), "b", "1 < 2 & \"3\"");
  AddChild(doc.root(), "c");
  EXPECT_EQ(SerializeXml(doc), "<a xmlns=\"urn:x\"><b>1 &lt; 2 &amp; \"3\"</b><c/></a>");
}

TEST(Xml, MalformedTextGivesLibxmlMessage) {
  for (const char* bad : {"", "<a>", "<a></b>", "texto", "<a>\x01</a>"}) {
    try {
      ParseXml(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("XML inválido: ", 0), 0u) << e.what();
      EXPECT_GT(std::string(e.what()).size(), std::string("XML inválido: ").size());
    }
  }
}

TEST(Xml, RefusesDoctypeAndNeverReadsExternalEntities) {
  TempDir dir;
  WriteFile(dir / "secret.txt", "SEGREDO");
  const std::string xxe =
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + dir.path() + "/secret.txt\">]><a>&x;</a>";
  const std::string laughs =
      "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
      "]><a>&h;</a>";
  const std::string external_dtd = "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>";
  for (const std::string& text : {xxe, laughs, external_dtd}) {
    try {
      ParseXml(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find("SEGREDO"), std::string::npos);
    }
  }
}

// libxml2's own C14N of the subtree, the reference for CanonicalXml.
int InSubtree(void* top, xmlNodePtr node, xmlNodePtr parent) {
  const xmlNode* n = node->type == XML_NAMESPACE_DECL ? parent : node;
  for (; n != nullptr; n = n->parent) {
    if (n == top) return 1;
  }
  return 0;
}
int Append(void* out, const char* buf, int len) {
  static_cast<std::string*>(out)->append(buf, static_cast<size_t>(len));
  return len;
}
std::string LibxmlC14n(xmlNodePtr element) {
  std::string out;
  xmlOutputBufferPtr buf = xmlOutputBufferCreateIO(Append, nullptr, &out, nullptr);
  int rc = xmlC14NExecute(element->doc, InSubtree, element, XML_C14N_1_0, nullptr, 0, buf);
  xmlOutputBufferClose(buf);
  return rc < 0 ? "<error>" : out;
}

TEST(Xml, CanonicalFormMatchesLibxmlForEveryElement) {
  const char* docs[] = {
      kNfe,
      "<a:r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:c b:x=\"1\" y=\"2\"><b:d/>t</a:c></a:r>",
      "<r xmlns=\"urn:a\"><c xmlns=\"urn:a\"><d xmlns:p=\"urn:p\"/></c></r>",
      "<r xmlns=\"urn:a\"><c xmlns=\"\"><d/></c><e xmlns=\"urn:b\"><f/></e></r>",
      "<r xmlns:z=\"urn:a\" xmlns:a=\"urn:z\" z:k=\"1\" a:k=\"2\" b=\"3\" a=\"4\"><s "
      "a:q=\"\"/></r>",
      "<r at=\"&lt;&amp;&quot;&#9;&#10;&#13;>'\">a &amp; b &lt; c &gt; d &#13;\r\n\"'\t</r>",
      "<r><!--c--><![CDATA[<x>&]]><e/><e></e></r>",
      "<r xml:lang=\"pt\"><c><d xml:space=\"preserve\"/></c></r>",
      "<r><?pi data?><c/></r>",
      "<r xmlns=\"urn:a\" xmlns:n=\"urn:n\"><n:c xmlns=\"urn:b\" xmlns:n=\"urn:n2\"><d/></n:c></r>",
      "<r xmlns=\"rel\"><c/></r>",
      "<r xmlns=\"http://a`b/c\"><c/></r>",
      "<a:r xmlns:a=\"DATA[>]]urn:a\" xmlns:b=\"urn:b\"><a:c b:x=\"1\"><b:d/>t</a:c></a:r>",
      "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"x\"><e>Jos\xc3\xa9 "
      "\xe2\x82\xac"
      "</e></infNFe><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo/>"
      "</Signature></NFe>",
  };
  for (const char* text : docs) {
    XmlDoc doc = ParseXml(text);
    for (xmlNodePtr e : FindAll(doc.root(), "descendant-or-self::*")) {
      std::string expected = LibxmlC14n(e);
      if (expected == "<error>") {
        EXPECT_THROW(CanonicalXml(e), Error) << text;
      } else {
        EXPECT_EQ(CanonicalXml(e), expected) << text << " at " << LocalName(e);
      }
    }
  }
  // Trees built in code (namespaces reached through ancestors) as well.
  XmlDoc built = ParseXml("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>");
  xmlNodePtr inf = AddChild(built.root(), "infNFe");
  xmlNewProp(inf, BAD_CAST "versao", BAD_CAST "4.00");
  xmlNewProp(inf, BAD_CAST "Id", BAD_CAST "NFe1");
  AddChildText(AddChild(inf, "ide"), "natOp", "Venda \"A\" & <B>\r");
  xmlNewChild(inf, nullptr, BAD_CAST "semNs", nullptr);  // left to libxml2
  for (xmlNodePtr e : FindAll(built.root(), "descendant-or-self::*")) {
    EXPECT_EQ(CanonicalXml(e), LibxmlC14n(e)) << LocalName(e);
  }
}

TEST(Xml, MoveTransfersOwnership) {
  XmlDoc a = ParseXml("<a/>");
  xmlDocPtr raw = a.get();
  XmlDoc b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  b = ParseXml("<b/>");
  EXPECT_EQ(LocalName(b.root()), "b");
  XmlDoc c = CopyDoc(b);
  EXPECT_NE(c.get(), b.get());
  EXPECT_EQ(SerializeXml(c), "<b/>");
}

}  // namespace
}  // namespace nfe
