/*
 * Checks the tree functions against literal XML and the canonical writer against libxml2's own
 * C14N. Expected strings are compared byte for byte, because a digest or signature over the output
 * would change with a single byte. Error cases check that ParseXml throws and what its message may
 * contain.
 */
#include "toolkit/xml.h"

#include <gtest/gtest.h>

#include "tests/testing.h"
#include "toolkit/error.h"
#include "toolkit/xml_canonico.h"

namespace nfe {
namespace {

using korvana::testing::TempDir;
using korvana::testing::WriteFile;

// Written exactly as SerializeXml would emit it: no declaration, no whitespace between elements,
// short form for the empty det elements and raw UTF-8 bytes. That is what lets the round trip
// compare output with input directly.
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
  // Compares pointers: different lookups must reach the same node of the document, not copies of
  // it.
  EXPECT_EQ(FindFirst(doc, "//*[local-name()='infNFe']"), inf);
  EXPECT_EQ(TextAt(inf, "nfe:ide/nfe:natOp"), "Venda de mercadoria & servi\xc3\xa7o");
  EXPECT_EQ(TextAt(inf, "nfe:ide/nfe:xJust"), std::nullopt);
  EXPECT_EQ(FindAll(inf, "nfe:det").size(), 2u);
  EXPECT_EQ(FindDescendant(doc.root(), "cUF"), FindFirst(doc, "//nfe:cUF"));
  // The local name exists, but under another namespace, so the restricted search finds nothing.
  EXPECT_EQ(FindDescendant(doc.root(), "cUF", "urn:outro"), nullptr);
  EXPECT_EQ(FindChild(doc.root(), "infNFe", kNfeNs), inf);
  EXPECT_EQ(NodeText(FindChild(inf, "emit")), "Jos\xc3\xa9 <ME>");
  // A malformed expression must throw, so that it cannot be mistaken for a lookup without matches.
  EXPECT_THROW(FindFirst(doc, "//nfe:["), Error);
}

TEST(Xml, NodeBelowRootSerializesWithItsNamespace) {
  XmlDoc doc = ParseXml(kNfe);
  xmlNodePtr ide = FindFirst(doc, "//nfe:ide");
  const std::string expected =
      "<ide xmlns=\"http://www.portalfiscal.inf.br/nfe\"><cUF>29</cUF><natOp>Venda de mercadoria "
      "&amp; servi\xc3\xa7o</natOp></ide>";
  // In the source only NFe declares the namespace; ide gains the declaration because it is
  // serialized through a document of its own.
  EXPECT_EQ(SerializeNode(ide), expected);
  XmlDoc copy = DocFromNode(ide);
  EXPECT_EQ(SerializeXml(copy), expected);
  // The absolute path matches only if ide is the root of the copy and is still bound to the
  // namespace.
  EXPECT_NE(FindFirst(copy, "/nfe:ide/nfe:cUF"), nullptr);
  // The copy is independent of the original.
  RemoveNode(FindFirst(doc, "//nfe:ide"));
  EXPECT_EQ(SerializeXml(copy), expected);
}

TEST(Xml, BuildingHelpersEscapeText) {
  XmlDoc doc = ParseXml("<a xmlns=\"urn:x\"/>");
  AddChildText(doc.root(), "b", "1 < 2 & \"3\"");
  AddChild(doc.root(), "c");
  // The new elements repeat no xmlns because they share the parent's namespace. The quotes stay as
  // they are, since element text does not need them escaped, and c, added without text, takes the
  // short form.
  EXPECT_EQ(SerializeXml(doc), "<a xmlns=\"urn:x\"><b>1 &lt; 2 &amp; \"3\"</b><c/></a>");
}

TEST(Xml, MalformedTextGivesLibxmlMessage) {
  // In order: empty input, an unclosed element, mismatched tags, text without an element, and a
  // control character XML 1.0 does not allow.
  for (const char* bad : {"", "<a>", "<a></b>", "texto", "<a>\x01</a>"}) {
    try {
      ParseXml(bad);
      // Reached only when ParseXml returns instead of throwing.
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& e) {
      // rfind with position 0 tests for a prefix; the size check after it requires some detail
      // behind that prefix.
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
  // Each entity repeats the one before it ten times: a has 10 characters, b 100, and so on up to h
  // with 100,000,000, all from a few hundred bytes of input.
  const std::string laughs =
      "<!DOCTYPE a [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
      "]><a>&h;</a>";
  const std::string external_dtd = "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>";
  // Three uses of DOCTYPE: an entity naming a local file, nested internal entities, and an
  // external DTD.
  for (const std::string& text : {xxe, laughs, external_dtd}) {
    try {
      ParseXml(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      // The file's content must not leak through the error message either.
      EXPECT_EQ(std::string(e.what()).find("SEGREDO"), std::string::npos);
    }
  }
}

TEST(Xml, CanonicalFormOfAnInnerElementCarriesTheNamespacesInScope) {
  XmlDoc doc = ParseXml(
      "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe versao=\"4.00\" Id=\"NFe1\">"
      "<ide><natOp>Venda &amp; &lt;B&gt;</natOp><x/></ide></infNFe></NFe>");
  xmlNodePtr inf = FindFirst(doc, "//nfe:infNFe");
  ASSERT_NE(inf, nullptr);
  // Three things differ from the input: the declaration on NFe appears on infNFe, Id comes before
  // versao, and <x/> is written as a start and end tag.
  EXPECT_EQ(CanonicalXml(inf),
            "<infNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" Id=\"NFe1\" versao=\"4.00\">"
            "<ide><natOp>Venda &amp; &lt;B&gt;</natOp><x></x></ide></infNFe>");
  EXPECT_THROW(CanonicalXml(nullptr), Error);
}

// What EscritorCanonico writes is already canonical: libxml2's C14N of the
// text parsed again gives the same bytes back, whatever the values hold.
TEST(Xml, CanonicalWriterWritesWhatC14nWouldWrite) {
  // The values cover the escaped characters, whitespace that a parser would normalise, a "]]>"
  // sequence, text that already looks escaped, multi-byte UTF-8, the empty string and control
  // characters.
  const char* values[] = {"plain",
                          "& < > \" '",
                          "tab\tline\ncarriage\rend",
                          "\r\n",
                          "]]> &amp; &#x41;",
                          "Jos\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
                          "",
                          "control\x01\x0b\x0c\x1b\x1f chars"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    std::string out;
    EscritorCanonico w(out);
    // The attributes are passed out of order on purpose; the writer must put them as Id, a, z.
    w.Open("r", {{"z", v}, {"Id", "1"}, {"a", v}}, "urn:x");
    w.Open("inner", {{"v", v}});
    w.Text(v);
    w.Close();
    w.Tx("leaf", v);
    w.Open("empty");
    w.Close();
    w.Close();
    w.Close();  // nothing left open: no effect
    XmlDoc doc = ParseXml(out);
    // Parsing would turn a raw CR into LF, and a raw tab in an attribute into a space, so the
    // bytes match only if the writer used character references for them.
    EXPECT_EQ(CanonicalXml(doc.root()), out);
    EXPECT_EQ(out.find("/>"), std::string::npos);
    EXPECT_EQ(out.find('\x0b'), std::string::npos);
  }
}

TEST(Xml, MoveTransfersOwnership) {
  XmlDoc a = ParseXml("<a/>");
  xmlDocPtr raw = a.get();
  XmlDoc b = std::move(a);
  // The moved-from object must be empty, or both destructors would free the same tree.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  // Move assignment frees the first document, so `raw` dangles from here on and is not used again.
  b = ParseXml("<b/>");
  EXPECT_EQ(LocalName(b.root()), "b");
  XmlDoc c = CopyDoc(b);
  // A distinct pointer shows that CopyDoc made a second tree, which `c` frees separately.
  EXPECT_NE(c.get(), b.get());
  EXPECT_EQ(SerializeXml(c), "<b/>");
}

}  // namespace
}  // namespace nfe
