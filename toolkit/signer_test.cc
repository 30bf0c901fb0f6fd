#include "toolkit/signer.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <thread>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/base64.h"
#include "toolkit/error.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

using kt::kChaveNfceBa;
using kt::kCnpj;

const std::string kNfe =
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">\n  <infNFe Id=\"NFe" + kChaveNfceBa +
    "\" versao=\"4.00\"><ide><cUF>29</cUF><natOp>Venda a\xc3\xa7\xc3\xban</natOp></ide><emit>"
    "<CNPJ>" + kCnpj + "</CNPJ></emit></infNFe>\n</NFe>";
// The same document as the serializer writes it: infNFe in canonical form.
const std::string kNfeCanonico =
    "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe xmlns=\"http://www.portalfiscal."
    "inf.br/nfe\" Id=\"NFe" + kChaveNfceBa + "\" versao=\"4.00\"><ide>"
    "<cUF>29</cUF><natOp>Venda a\xc3\xa7\xc3\xban &amp; &lt;troca&gt; \"x\"&#xD;</natOp><xObs>"
    "</xObs></ide><emit><CNPJ>" + kCnpj + "</CNPJ></emit></infNFe></NFe>";
const std::string kIdEvento = "ID110111" + kChaveNfceBa + "01";
const std::string kEvento =
    "<evento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><infEvento "
    "Id=\"" + kIdEvento + "\"><cOrgao>29</cOrgao><tpAmb>2</tpAmb></infEvento>"
    "</evento>";
const std::string kIdInut = "ID2926" + std::string(kCnpj) + "6500100000000100000001";
const std::string kInut =
    "<inutNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><infInut Id=\"" +
    kIdInut + "\"><tpAmb>2</tpAmb><xServ>INUTILIZAR</xServ></infInut>"
    "</inutNFe>";

// One certificate (and its legacy twin) for the whole test program.
struct Certs {
  kt::TempDir dir;
  kt::TestCertificate modern = kt::MakeTestCertificate(dir.path(), false, "s3nh@-Secreta");
  kt::TestCertificate legacy = kt::MakeTestCertificate(dir.path(), true, "s3nh@-Secreta");
};
const Certs& TestCerts() {
  static const Certs* certs = new Certs();
  return *certs;
}

// Verifies with the xmlsec1 command line, trusting only the test certificate.
kt::CommandResult Verify(const std::string& xml, const std::string& id_element,
                         const kt::TestCertificate& cert = TestCerts().modern) {
  kt::TempDir dir;
  kt::WriteFile(dir / "signed.xml", xml);
  return kt::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", id_element, "--trusted-pem",
                         cert.cert_pem_path, dir / "signed.xml"});
}

std::string PemBody(const std::string& pem) {
  std::string body;
  size_t begin = pem.find('\n') + 1, end = pem.find("-----END");
  for (char c : pem.substr(begin, end - begin)) {
    if (c != '\n' && c != '\r') body.push_back(c);
  }
  return body;
}

TEST(Signer, SignsEachDocumentKindAndXmlsecVerifies) {
  AssinaturaA1 signer(TestCerts().modern.pfx_path, TestCerts().modern.password);
  const struct {
    std::string xml;
    const char* id_element;
    std::string id;
    bool texto = false;  // signed as text (AssinarTexto), not as a tree
  } cases[] = {
      {kNfe, "infNFe", "NFe" + kChaveNfceBa},
      {kNfeCanonico, "infNFe", "NFe" + kChaveNfceBa, true},
      {kEvento, "infEvento", kIdEvento},
      {kInut, "infInut", kIdInut},
  };
  for (const auto& c : cases) {
    std::string text =
        c.texto ? signer.AssinarTexto(c.xml) : SerializeXml(signer.Assinar(ParseXml(c.xml)));
    XmlDoc signed_doc = ParseXml(text);
    auto r = Verify(text, c.id_element);
    EXPECT_EQ(r.exit_code, 0) << c.id_element << "\n" << r.out << r.err << "\n" << text;

    // The profile: last child of the root, one reference to the Id, fixed
    // algorithms, the signer's certificate alone, no whitespace added.
    xmlNodePtr root = signed_doc.root();
    xmlNodePtr sig = xmlLastElementChild(root);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(LocalName(sig), "Signature");
    EXPECT_STREQ(reinterpret_cast<const char*>(sig->ns->href), kDsigNs);
    EXPECT_EQ(sig->ns->prefix, nullptr);
    auto alg = [&](const std::string& xpath) {
      return Attribute(FindFirst(sig, xpath), "Algorithm").value_or("");
    };
    EXPECT_EQ(alg("ds:SignedInfo/ds:CanonicalizationMethod"),
              "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
    EXPECT_EQ(alg("ds:SignedInfo/ds:SignatureMethod"),
              "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
    EXPECT_EQ(FindAll(sig, "ds:SignedInfo/ds:Reference").size(), 1u);
    EXPECT_EQ(Attribute(FindFirst(sig, "ds:SignedInfo/ds:Reference"), "URI"),
              std::string("#") + c.id);
    auto transforms = FindAll(sig, "ds:SignedInfo/ds:Reference/ds:Transforms/ds:Transform");
    ASSERT_EQ(transforms.size(), 2u);
    EXPECT_EQ(Attribute(transforms[0], "Algorithm"),
              "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
    EXPECT_EQ(Attribute(transforms[1], "Algorithm"),
              "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
    EXPECT_EQ(alg("ds:SignedInfo/ds:Reference/ds:DigestMethod"),
              "http://www.w3.org/2000/09/xmldsig#sha1");
    auto certs = FindAll(sig, "ds:KeyInfo/ds:X509Data/ds:X509Certificate");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(NodeText(certs[0]), PemBody(kt::ReadFile(TestCerts().modern.cert_pem_path)));
    const std::string sig_text = SerializeNode(sig);
    EXPECT_EQ(sig_text.find('\n'), std::string::npos) << sig_text;
    EXPECT_EQ(sig_text.find("> <"), std::string::npos);
    EXPECT_EQ(Base64Decode(NodeText(FindFirst(sig, "ds:SignatureValue"))).size(), 256u);
    EXPECT_EQ(text.rfind("<?xml", 0), std::string::npos);

    // The Signature element meets the signature schema of the NF-e layout.
    kt::TempDir dir;
    kt::WriteFile(dir / "sig.xml", sig_text);
    auto schema =
        kt::RunCommand({"xmllint", "--noout", "--schema",
                        kt::ReferencePath("nfe-schemas/PL_010_V1.30/xmldsig-core-schema_v1.01.xsd"),
                        dir / "sig.xml"});
    EXPECT_EQ(schema.exit_code, 0) << schema.err;
  }
}

TEST(Signer, ChangedContentNoLongerVerifies) {
  AssinaturaA1 signer(TestCerts().modern.pfx_path, TestCerts().modern.password);
  for (const std::string& text :
       {SerializeXml(signer.Assinar(ParseXml(kNfe))), signer.AssinarTexto(kNfeCanonico)}) {
    ASSERT_EQ(Verify(text, "infNFe").exit_code, 0);
    std::string changed = text;
    changed.replace(changed.find(std::string(kCnpj) + "</CNPJ>"), 14, kt::kSecondCnpj);
    EXPECT_NE(Verify(changed, "infNFe").exit_code, 0);
  }
}

TEST(Signer, LegacyEncryptedPkcs12Works) {
  AssinaturaA1 signer(TestCerts().legacy.pfx_path, TestCerts().legacy.password);
  EXPECT_EQ(Verify(SerializeXml(signer.Assinar(ParseXml(kEvento))), "infEvento").exit_code, 0);
  EXPECT_EQ(signer.certificado().Titular(), kt::kCertificateCn);
}

TEST(Signer, NonAsciiPasswordWorks) {
  kt::TempDir dir;
  auto cert = kt::MakeTestCertificate(dir.path(), true, "cora\xc3\xa7\xc3\xa3o-2026");
  AssinaturaA1 signer(cert.pfx_path, cert.password);
  EXPECT_THROW(AssinaturaA1(cert.pfx_path, "coracao-2026"), Error);
  // A file whose tool took the password's UTF-8 bytes as Latin-1 characters.
  kt::TempDir old_dir;
  auto old_tool =
      kt::MakeTestCertificate(old_dir.path(), false, "\xc3\x83\xc2\xa7\xc3\x83\xc2\xa3o");
  AssinaturaA1 old_signer(old_tool.pfx_path, "\xc3\xa7\xc3\xa3o");
  EXPECT_EQ(Verify(SerializeXml(old_signer.Assinar(ParseXml(kNfe))), "infNFe", old_tool).exit_code,
            0);
}

TEST(Signer, CertificateAndKeyForTls) {
  Pkcs12 a1 = Pkcs12::Load(TestCerts().modern.pfx_path, TestCerts().modern.password);
  EXPECT_EQ(a1.CertificadoPem(), kt::ReadFile(TestCerts().modern.cert_pem_path));
  EXPECT_EQ(X509_check_private_key(a1.certificado(), a1.chave()), 1);
  std::string key_pem = a1.ChavePem();
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  Pkcs12 copy = a1;  // copies share the OpenSSL objects
  EXPECT_EQ(copy.certificado(), a1.certificado());
  EXPECT_TRUE(copy.cadeia().empty());
}

TEST(Signer, BadCertificatesFailClearlyWithoutThePassword) {
  const auto& c = TestCerts().modern;
  kt::TempDir dir;
  std::string pfx = kt::ReadFile(c.pfx_path);
  kt::WriteFile(dir / "truncated.pfx", pfx.substr(0, pfx.size() / 2));
  kt::WriteFile(dir / "garbage.pfx", "isto nao e um certificado " + c.password);
  kt::WriteFile(dir / "empty.pfx", "");
  std::string flipped = pfx;
  flipped[flipped.size() / 2] ^= 0x55;  // damaged inside the encrypted part
  kt::WriteFile(dir / "flipped.pfx", flipped);
  const struct {
    std::string path;
    std::string password;
    std::string message;
  } cases[] = {
      {c.pfx_path, "senha-errada-987", "Senha do certificado digital incorreta"},
      {c.pfx_path, "", "Senha do certificado digital incorreta"},
      {TestCerts().legacy.pfx_path, "outra", "Senha do certificado digital incorreta"},
      {dir / "truncated.pfx", c.password, "Certificado digital inválido"},
      {dir / "garbage.pfx", c.password, "Certificado digital inválido"},
      {dir / "empty.pfx", c.password, "vazio"},
      {dir / "flipped.pfx", c.password, "certificado digital"},
      {dir / "missing.pfx", c.password, "Não foi possível abrir o arquivo do certificado"},
  };
  for (const auto& k : cases) {
    try {
      AssinaturaA1 signer(k.path, k.password);
      ADD_FAILURE() << "accepted " << k.path;
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(k.message), std::string::npos) << what;
      EXPECT_EQ(what.find(c.password), std::string::npos) << what;
      if (!k.password.empty()) {
        EXPECT_EQ(what.find(k.password), std::string::npos) << what;
      }
    }
  }
}

TEST(Signer, RefusesDocumentsItCannotSign) {
  AssinaturaA1 signer(TestCerts().modern.pfx_path, TestCerts().modern.password);
  for (const char* xml : {"<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe/></NFe>",
                          "<NFe><infNFe Id=\"\"/></NFe>"}) {
    EXPECT_THROW(signer.Assinar(ParseXml(xml)), Error) << xml;
  }
  XmlDoc once = signer.Assinar(ParseXml(kNfe));
  EXPECT_THROW(signer.Assinar(std::move(once)), Error);

  // As text: the element must be written in canonical form, or its digest
  // would not be the one a verifier computes.
  for (const std::string& xml :
       {std::string(kNfe),
        std::string("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe "
                    "xmlns=\"http://www.portalfiscal.inf.br/nfe\"></infNFe></NFe>"),
        std::string(kNfeCanonico).substr(0, 200), signer.AssinarTexto(kNfeCanonico),
        std::string("")}) {
    EXPECT_THROW(signer.AssinarTexto(xml), Error) << xml;
  }
}

TEST(Signer, OneSignerServesManyThreads) {
  AssinaturaA1 signer(TestCerts().modern.pfx_path, TestCerts().modern.password);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::string> last(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string xml = kNfe;
        xml.replace(xml.find("Venda"), 5, "V" + std::to_string(t * 100 + i));
        last[t] = SerializeXml(signer.Assinar(ParseXml(xml)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& text : last) EXPECT_EQ(Verify(text, "infNFe").exit_code, 0) << text;
}

}  // namespace
}  // namespace nfe
