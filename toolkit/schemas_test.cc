// The local schema check over the shipped official schemas: signed NFe,
// events and inutilization pass; each kind of fault is reported with the
// element at fault, its position and its value; one loaded set serves many
// threads at once.
#include "toolkit/schemas.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"
#include "toolkit/error.h"
#include "toolkit/signer.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

// gtest builds a fresh fixture object for each test, so the certificate, the signer and the parsed
// schemas are static: made once and shared. The tests must only read them, or one test would
// change what the next one sees.
class SchemasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the certificate is written inside dir_, and the signer is built from that
    // certificate's file and password.
    dir_ = new kt::TempDir;
    cert_ = new kt::TestCertificate(kt::MakeTestCertificate(dir_->path()));
    signer_ = new AssinaturaA1(cert_->pfx_path, cert_->password);
    schemas_ = new SchemasNFe(SchemasNFe::Carregar(kt::SourcePath("data/schemas/PL_010_V1.30")));
  }
  static void TearDownTestSuite() {
    delete schemas_;
    delete signer_;
    delete cert_;
    delete dir_;
  }
  // A fixture of the fake SEFAZ, changed as `change` says, then signed.
  static XmlDoc Signed(const std::string& fixture,
                       const std::function<void(std::string&)>& change = nullptr) {
    std::string text = kt::ReadFile(kt::SourcePath("tests/fake_sefaz/testdata/" + fixture));
    // The change is made on the text before it is parsed and signed, so the result still ends up
    // with the Signature element that the schema demands, and the fault under test is the one
    // reported.
    if (change) change(text);
    return signer_->Assinar(ParseXml(text));
  }
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    // Changes the first occurrence only. A missing `from` fails the test, but ASSERT_NE returns
    // just from this helper, so the caller goes on with the text unchanged.
    const size_t p = s.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    s.replace(p, from.size(), to);
  }

  static kt::TempDir* dir_;
  static kt::TestCertificate* cert_;
  static AssinaturaA1* signer_;
  static SchemasNFe* schemas_;
};
kt::TempDir* SchemasTest::dir_;
kt::TestCertificate* SchemasTest::cert_;
AssinaturaA1* SchemasTest::signer_;
SchemasNFe* SchemasTest::schemas_;

TEST_F(SchemasTest, SignedDocumentsOfEveryKindPass) {
  for (const char* f : {"nfce.xml", "cancelamento.xml", "inutilizacao.xml"}) {
    SCOPED_TRACE(f);
    auto e = schemas_->Validar(Signed(f));
    // gtest evaluates the streamed message only when the check fails, so the empty optional of a
    // valid document is never dereferenced.
    EXPECT_FALSE(e) << e->mensagem;
  }
}

TEST_F(SchemasTest, FaultsNameTheElementItsPositionAndValue) {
  const std::string longo(130, 'A');
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(std::string&)> change;
    std::string elemento;
    size_t ocorrencia;
    std::optional<std::string> valor;
    const char* in_message;
  } cases[] = {
      {"description over 120 characters", "nfce.xml",
       [&](std::string& s) { Replace(s, "PRODUTO TESTE", longo); }, "xProd", 0, longo,
       "Element 'xProd': [facet 'maxLength']"},
      {"NCM of four digits", "nfce.xml", [](std::string& s) { Replace(s, "22021000", "2202"); },
       "NCM", 0, "2202", "Element 'NCM': [facet 'pattern'] The value '2202'"},
      {"trailing space in the second xNome", "nfce.xml",
       [](std::string& s) {
         // The emitter already has an xNome, so this recipient's name is the second one in
         // document order and its expected position, counted from 0, is 1.
         Replace(s, "<CRT>1</CRT></emit>",
                 "<CRT>1</CRT></emit><dest><CPF>12345678909</CPF><xNome>FULANO </xNome>"
                 "<indIEDest>9</indIEDest></dest>");
       },
       "xNome", 1, "FULANO ", "Element 'xNome'"},
      {"protocol that is not a number", "cancelamento.xml",
       [](std::string& s) {
         // 7 is the length of "<nProt>", so a points at the first character of the value; the
         // distance to the closing tag is the length replaced.
         const size_t a = s.find("<nProt>") + 7;
         s.replace(a, s.find("</nProt>") - a, "abc");
       },
       "nProt", 0, "abc", "Element 'nProt'"},
      {"number beyond nine digits", "inutilizacao.xml",
       [](std::string& s) {
         const size_t a = s.find("<nNFFin>") + 8;
         s.replace(a, s.find("</nNFFin>") - a, "1000000000");
       },
       "nNFFin", 0, "1000000000", "Element 'nNFFin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = schemas_->Validar(Signed(c.fixture, c.change));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->elemento, c.elemento);
    EXPECT_EQ(e->ocorrencia, c.ocorrencia);
    EXPECT_EQ(e->valor, c.valor);
    EXPECT_NE(e->mensagem.find(c.in_message), std::string::npos) << e->mensagem;
    // libxml2 writes qualified names with the namespace URI, and the message must come out without
    // it.
    EXPECT_EQ(e->mensagem.find("portalfiscal"), std::string::npos) << e->mensagem;
  }
}

TEST_F(SchemasTest, UnsignedAndUnknownDocumentsAreRefused) {
  auto unsigned_nfe =
      schemas_->Validar(ParseXml(kt::ReadFile(kt::SourcePath("tests/fake_sefaz/testdata/nfce.xml"))));
  ASSERT_TRUE(unsigned_nfe);
  EXPECT_NE(unsigned_nfe->mensagem.find("Signature"), std::string::npos) << unsigned_nfe->mensagem;

  auto other = schemas_->Validar(ParseXml("<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>"));
  ASSERT_TRUE(other);
  // The exact text shows that the refusal comes from the choice of schema by root element, not
  // from a check of the content.
  EXPECT_EQ(other->mensagem, "Documento sem schema conhecido: 'retEnviNFe'.");

  std::string evento = kt::ReadFile(kt::SourcePath("tests/fake_sefaz/testdata/cancelamento.xml"));
  // The event is also unsigned, yet the message expected is about its type: tpEvento is looked up
  // before the content is checked.
  Replace(evento, "<tpEvento>110111</tpEvento>", "<tpEvento>210200</tpEvento>");
  auto manifestacao = schemas_->Validar(ParseXml(evento));
  ASSERT_TRUE(manifestacao);
  EXPECT_EQ(manifestacao->mensagem, "Evento sem schema conhecido: tpEvento '210200'.");
}

// Files of the package chosen by name check what they are given, whatever the root: the
// signed NFC-e inside its enviNFe lot passes, the lot with a broken NCM fails
// on that element, and the NFe alone is not an enviNFe.
TEST_F(SchemasTest, OneSchemaFileChecksAnyMessage) {
  const SchemasNFe lotes =
      SchemasNFe::CarregarArquivos(kt::SourcePath("data/schemas/PL_010_V1.30"), {"enviNFe_v4.00.xsd"});
  auto envi = [&](const XmlDoc& doc) { return lotes.ValidarCom(doc, "enviNFe_v4.00.xsd"); };
  auto lot = [](const XmlDoc& nfe) {
    // The text must come without an XML declaration, which would not be well-formed in the middle
    // of the lot.
    std::string nfe_text = SerializeXml(nfe);
    return ParseXml("<enviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><idLote>1"
                    "</idLote><indSinc>1</indSinc>" + nfe_text + "</enviNFe>");
  };
  auto ok = envi(lot(Signed("nfce.xml")));
  EXPECT_FALSE(ok) << ok->mensagem;
  auto ncm = envi(lot(Signed("nfce.xml", [](std::string& s) { Replace(s, "22021000", "2202"); })));
  ASSERT_TRUE(ncm);
  EXPECT_EQ(ncm->elemento, "NCM");
  EXPECT_EQ(ncm->mensagem.find("{http"), std::string::npos) << ncm->mensagem;
  EXPECT_TRUE(envi(Signed("nfce.xml")));
  // A name that was not loaded comes back as a fault, whereas a file missing at load time throws,
  // as the next line checks.
  EXPECT_TRUE(lotes.ValidarCom(lot(Signed("nfce.xml")), "consSitNFe_v4.00.xsd"));  // not loaded
  EXPECT_THROW(SchemasNFe::CarregarArquivos(*dir_ / "nada", {"enviNFe_v4.00.xsd"}), Error);
}

TEST_F(SchemasTest, MissingDirectoryIsAClearError) {
  try {
    SchemasNFe::Carregar(*dir_ / "nada");
    ADD_FAILURE() << "no exception";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("nfe_v4.00.xsd"), std::string::npos) << e.what();
  }
}

// One loaded set, many threads validating valid and invalid documents at once.
TEST_F(SchemasTest, ServesManyThreadsAtOnce) {
  const XmlDoc valid = Signed("nfce.xml");
  const XmlDoc invalid = Signed("nfce.xml", [](std::string& s) { Replace(s, "22021000", "2202"); });
  std::vector<std::thread> threads;
  // One counter per thread: distinct elements may be written at the same time without a lock, and
  // they are read after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (schemas_->Validar(valid)) ++wrong[t];
        auto e = schemas_->Validar(invalid);
        if (!e || e->elemento != "NCM") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace nfe
