/*
 * Checks the QR code against values worked out apart from the toolkit: the expected text is put
 * together by hand and its SHA-1 comes from the openssl program. Nfce writes a small document, the
 * shared Fixture signs it, and SignedWithQr takes it through either the tree or the text
 * functions. The tests run over both routes, so a difference between them shows up as a failure.
 * Running them needs the openssl and xmlsec1 commands.
 */
#include "toolkit/qrcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/error.h"
#include "toolkit/signer.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

const std::string kChave = kt::ChaveDaEmpresa("292612", "650010000000019000000017");
constexpr char kCsc[] = "G8063VRTNDMO886SFNK5LDUDEI24XJ22YIPO";

// An NFC-e as text; `canonical` writes infNFe as the serializer does, in
// canonical form, so that it can be signed as text.
std::string Nfce(const std::string& mod = "65", bool canonical = false) {
  return std::string("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe ") +
         (canonical ? "xmlns=\"http://www.portalfiscal.inf.br/nfe\" " : "") + "Id=\"NFe" + kChave +
         "\" versao=\"4.00\"><ide><cUF>29</cUF><mod>" + mod +
         "</mod><tpAmb>2</tpAmb><dhEmi>2026-12-07T10:20:30-03:00</dhEmi><tpEmis>9</tpEmis></ide>"
         "<total><ICMSTot><vProd>123.40</vProd><vNF>123.40</vNF></ICMSTot></total></infNFe></NFe>";
}

// The order of the members matters: the certificate is written into dir, and the signer is built
// from the certificate's path and password.
struct Fixture {
  kt::TempDir dir;
  kt::TestCertificate cert = kt::MakeTestCertificate(dir.path());
  AssinaturaA1 signer{cert.pfx_path, cert.password};
  WebServices ws = WebServices::Load(kt::SourcePath("data/webservices.tsv"));
};
// Built on first use and never deleted, so one certificate and one signer serve the tests in this
// program.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

// Upper-case SHA-1 computed by the openssl command line.
std::string Sha1(const std::string& text) {
  auto r = kt::RunCommand({"openssl", "dgst", "-sha1", "-r"}, text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With -r the digest comes first on the line; SHA-1 takes 40 hex digits, and the rest is cut
  // off.
  std::string hex = r.out.substr(0, 40);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  return hex;
}

// The document signed and given its QR code, through element trees or as text.
XmlDoc SignedWithQr(bool texto, const std::string& id_csc, bool online) {
  if (!texto) {
    return AdicionarQrCode(F().signer.Assinar(ParseXml(Nfce())), id_csc, kCsc, online, F().ws);
  }
  return ParseXml(AdicionarQrCodeTexto(F().signer.AssinarTexto(Nfce("65", true)), id_csc, kCsc,
                                       online, F().ws));
}

const std::string kUrlQr = "http://hnfe.sefaz.ba.gov.br/servicos/nfce/qrcode.aspx";  // BA, tpAmb 2

TEST(QrCode, OnlineFormHashesKeyVersionEnvironmentTokenAndCsc) {
  for (bool texto : {false, true}) {
    SCOPED_TRACE(texto ? "as text" : "as tree");
    XmlDoc doc = SignedWithQr(texto, "000001", true);
    // Key, version 2, tpAmb 2, and the identifier "000001" reduced to "1".
    const std::string dados = std::string(kChave) + "|2|2|1";
    EXPECT_EQ(TextAt(doc.root(), "nfe:infNFeSupl/nfe:qrCode"),
              kUrlQr + "?p=" + dados + "|" + Sha1(dados + kCsc));
    EXPECT_EQ(TextAt(doc.root(), "nfe:infNFeSupl/nfe:urlChave"),
              "http://hinternet.sefaz.ba.gov.br/nfce/consulta");

    // infNFeSupl sits between infNFe and Signature, and the signature holds.
    std::vector<std::string> order;
    for (xmlNodePtr c = xmlFirstElementChild(doc.root()); c; c = xmlNextElementSibling(c)) {
      order.emplace_back(LocalName(c));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"infNFe", "infNFeSupl", "Signature"}));
    kt::TempDir dir;
    kt::WriteFile(dir / "nfce.xml", SerializeXml(doc));
    // xmlsec1 has to be told that Id on infNFe is an ID attribute, or it cannot resolve the
    // signature's reference to it.
    auto r = kt::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", "infNFe", "--trusted-pem",
                             F().cert.cert_pem_path, dir / "nfce.xml"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST(QrCode, OfflineFormUsesTheDocumentsOwnDigestValue) {
  for (bool texto : {false, true}) {
    SCOPED_TRACE(texto ? "as text" : "as tree");
    XmlDoc doc = SignedWithQr(texto, "12", false);
    std::string digest =
        TextAt(doc.root(), "ds:Signature/ds:SignedInfo/ds:Reference/ds:DigestValue").value_or("");
    // A SHA-1 digest is 20 bytes, which Base64 writes as 28 characters, padding included.
    ASSERT_EQ(digest.size(), 28u);
    std::string dig_hex;
    // Each Base64 character becomes two hex digits: 'A' (0x41) gives "41". Unsigned, so that the
    // shift cannot yield a negative index.
    for (unsigned char c : digest) {
      const char* h = "0123456789abcdef";
      dig_hex += h[c >> 4];
      dig_hex += h[c & 15];
    }
    // "07" is the day of dhEmi 2026-12-07, and 123.40 is vNF as the document has it.
    const std::string dados = std::string(kChave) + "|2|2|07|123.40|" + dig_hex + "|12";
    EXPECT_EQ(TextAt(doc.root(), "nfe:infNFeSupl/nfe:qrCode"),
              kUrlQr + "?p=" + dados + "|" + Sha1(dados + kCsc));
    // The document already carries its block here, which must not alter the values read from it.
    EXPECT_EQ(TextoQrCode(doc, "12", kCsc, false, F().ws),
              *TextAt(doc.root(), "nfe:infNFeSupl/nfe:qrCode"));
    // Applying the step again replaces the block instead of adding a second.
    doc = AdicionarQrCode(std::move(doc), "12", kCsc, false, F().ws);
    EXPECT_EQ(FindAll(doc.root(), "nfe:infNFeSupl").size(), 1u);
  }
  std::string text =
      AdicionarQrCodeTexto(F().signer.AssinarTexto(Nfce("65", true)), "12", kCsc, false, F().ws);
  // The second pass starts from text that already has the block and must replace it.
  text = AdicionarQrCodeTexto(text, "12", kCsc, false, F().ws);
  EXPECT_EQ(FindAll(ParseXml(text).root(), "nfe:infNFeSupl").size(), 1u);
}

TEST(QrCode, RefusesWhatItCannotEncodeWithoutShowingTheCsc) {
  // Each case breaks one requirement and goes through both routes. The last one has a root other
  // than NFe.
  const struct {
    std::string xml;
    std::string id_csc;
    std::string csc;
    bool online;
  } cases[] = {
      {Nfce("55"), "1", kCsc, true},  // an NF-e has no QR code
      {Nfce(), "abc", kCsc, true},    // the identifier is a number
      {Nfce(), "000", kCsc, true},
      {Nfce(), "1", "", true},     // no CSC
      {Nfce(), "1", kCsc, false},  // off-line needs the signature
      {"<inutNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>", "1", kCsc, true},
  };
  for (const auto& c : cases) {
    for (bool texto : {false, true}) {
      try {
        if (texto) {
          AdicionarQrCodeTexto(c.xml, c.id_csc, c.csc, c.online, F().ws);
        } else {
          AdicionarQrCode(ParseXml(c.xml), c.id_csc, c.csc, c.online, F().ws);
        }
        // Reached only when nothing was thrown; the loop goes on, so one run shows every case
        // wrongly accepted.
        ADD_FAILURE() << "accepted " << c.xml << " " << c.id_csc << " texto " << texto;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find(kCsc), std::string::npos) << e.what();
        // The prefix shows that the QR code checks refused the input, not the XML parser or
        // another part of the toolkit.
        EXPECT_EQ(std::string(e.what()).rfind("QR Code da NFC-e: ", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace nfe
