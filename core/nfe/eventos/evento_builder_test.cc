/*
 * Checks the three event builders from JSON input to XML output. The fixtures make a company and
 * one valid body per event; Cancelar, Corrigir and Inutilizar run them through the registry
 * readers and the builder, so a test covers reading and writing together. The plain tests parse
 * the result and compare Ids, elements and texts. The SignedEventTest cases also sign it with a
 * test certificate and hand the file to xmllint and xmlsec1, which must both be installed along
 * with the reference schemas.
 */
#include "core/nfe/eventos/evento_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/evento.h"
#include "toolkit/signer.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::eventos {
namespace {

namespace kt = korvana::testing;

const std::string kChave = kt::kChaveNfce;
const std::string kCnpj = kt::kCnpj;

// The Id of an inutilization of the test company: "ID", cUF and year, the
// CNPJ, then model, series and the range.
std::string IdInut(const std::string& uf_ano, const std::string& rest) {
  // uf_ano joins both codes: "4124" is cUF 41 (PR) and year 24.
  return "ID" + uf_ano + kCnpj + rest;
}

// The CNPJ is punctuated on purpose: the expected documents hold kCnpj in bare digits, so the
// tests fail if a builder stops stripping it.
Json Empresa() {
  return Json{{"cnpj", "11.111.111/0001-91"}, {"uf", "PR"}, {"address", {{"state", "PR"}}}};
}

// The spaces around the justification must be gone from xJust in the event.
Json Cancelamento() {
  return Json{{"environment", 2},
              {"accessKey", kChave},
              {"protocol", "141260000000001"},
              {"justification", "  Erro na digitacao do valor total  "}};
}

// Has no sequence, so the tests that use it unchanged see the default of 1.
Json Carta() {
  return Json{{"environment", 2},
              {"accessKey", kChave},
              {"correctionText", " Endereco do destinatario: Rua das Flores, 100 "}};
}

// Year, model and series are texts while the range is numeric, so both JSON forms pass through the
// reader.
Json Inutilizacao() {
  return Json{{"environment", 2},
              {"year", "24"},
              {"model", "65"},
              {"series", "1"},
              {"initialNumber", 100},
              {"finalNumber", 105},
              {"justification", " Falha no sistema de numeracao "}};
}

// The unsigned events of a registry record and a route's body.
std::string Cancelar(const Json& company, const Json& body) {
  return CancelamentoBuilder(registros::ler_empresa(company), registros::ler_cancelamento(body))
      .gerar_xml();
}
std::string Corrigir(const Json& company, const Json& body) {
  return CCeBuilder(registros::ler_empresa(company), registros::ler_carta_correcao(body))
      .gerar_xml();
}
std::string Inutilizar(const Json& company, const Json& body) {
  return InutilizacaoBuilder(registros::ler_empresa(company), registros::ler_inutilizacao(body))
      .gerar_xml();
}

// A missing node gives "<absent>", so the comparison fails with a readable message and is not
// confused with an empty element.
std::string Text(const nfe::XmlDoc& doc, const std::string& xpath) {
  return nfe::TextAt(doc.root(), xpath).value_or("<absent>");
}

// Each row gives the company, the request and the state and environment expected from them. An
// address without a state, or with an empty one, falls back to uf, and "sp" keeps its case because
// only the inutilization upper-cases it. A missing environment gives 2, and the text "2" is read
// like the number. Only the constructor runs here, so the bodies may lack everything else.
TEST(EventoBuilderBase, CompanyStateEnvironmentAndCnpj) {
  struct Caso {
    Json company;
    Json payload;
    std::string uf;
    int ambiente;
  } casos[] = {
      {Empresa(), Json::object(), "PR", 2},
      {{{"cnpj", "1"}, {"uf", "sp"}, {"address", {{"city", "X"}}}}, {{"environment", 1}}, "sp", 1},
      {{{"uf", "sp"}, {"address", {{"state", ""}}}}, {{"environment", "2"}}, "sp", 2},
      {{{"address", {{"state", "SC"}}}}, Json::object(), "SC", 2},
      {Json::object(), Json::object(), "PR", 2},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.company.dump());
    CancelamentoBuilder b(registros::ler_empresa(c.company), registros::ler_cancelamento(c.payload));
    EXPECT_EQ(b.uf, c.uf);
    EXPECT_EQ(b.ambiente, c.ambiente);
    EXPECT_EQ(b.homologacao, c.ambiente == 2);
    // The builder keeps the punctuation of the stored CNPJ; a company without one gives an empty
    // text.
    EXPECT_EQ(b.cnpj, c.company.value("cnpj", ""));  // as stored
  }
}

TEST(InutilizacaoBuilder, WritesTheDocumentAndItsId) {
  const nfe::XmlDoc doc = nfe::ParseXml(Inutilizar(Empresa(), Inutilizacao()));
  const xmlNode* root = doc.root();
  EXPECT_EQ(nfe::LocalName(root), "inutNFe");
  ASSERT_NE(root->ns, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href), nfe::kNfeNs);
  EXPECT_EQ(nfe::Attribute(root, "versao"), "4.00");
  const xmlNode* inf = nfe::FindChild(root, "infInut");
  // After the CNPJ come model 65, series 001, first number 000000100 and last number 000000105.
  EXPECT_EQ(nfe::Attribute(inf, "Id"), IdInut("4124", "65001000000100000000105"));
  std::string sequence;
  // Joining the children in document order makes one comparison cover their order, their values
  // and the absence of extra elements.
  for (const xmlNode* n = inf->children; n != nullptr; n = n->next) {
    sequence += std::string(nfe::LocalName(n)) + "=" + nfe::NodeText(n) + ";";
  }
  EXPECT_EQ(sequence,
            "tpAmb=2;xServ=INUTILIZAR;cUF=41;ano=24;CNPJ=" + kCnpj + ";mod=65;serie=1;"
            "nNFIni=100;nNFFin=105;xJust=Falha no sistema de numeracao;");
}

// Each row changes one body field or the company and gives the Id and series that must result. The
// ten-digit row shows that padding to nine never shortens: 000000100 is followed directly by
// 1234567890. In the last row the company has no address, so "sp" comes from uf and gives code 35.
TEST(InutilizacaoBuilder, Variants) {
  struct Caso {
    const char* nome;
    Json company;
    Json patch;
    std::string id;
    std::string serie;
  } casos[] = {
      {"serie text 12",
       Empresa(),
       {{"series", "12"}},
       IdInut("4124", "65012000000100000000105"),
       "12"},
      {"serie number 1",
       Empresa(),
       {{"series", 1}},
       IdInut("4124", "65001000000100000000105"),
       "1"},
      {"ten-digit last number enters whole",
       Empresa(),
       {{"finalNumber", 1234567890}},
       IdInut("4124", "650010000001001234567890"),
       "1"},
      {"year as a four-digit number keeps its last two",
       Empresa(),
       {{"year", 2025}},
       IdInut("4125", "65001000000100000000105"),
       "1"},
      {"uf sp without address state looks up SP",
       {{"cnpj", kCnpj}, {"uf", "sp"}},
       {{"environment", 1}},
       IdInut("3524", "65001000000100000000105"),
       "1"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // A fresh body for each row keeps one row's patch from leaking into the next; merge_patch
    // replaces only the keys it names.
    Json payload = Inutilizacao();
    payload.merge_patch(c.patch);
    const nfe::XmlDoc doc = nfe::ParseXml(Inutilizar(c.company, payload));
    EXPECT_EQ(nfe::Attribute(nfe::FindChild(doc.root(), "infInut"), "Id"), c.id);
    // The element stays unpadded: series 12 is "12" here but "012" in the Id.
    EXPECT_EQ(Text(doc, "//nfe:serie"), c.serie);
  }
  // XX is no state of the IBGE table, so the code lookup has to throw instead of writing a
  // document without a valid cUF.
  EXPECT_THROW(Inutilizar(Json{{"uf", "XX"}}, Inutilizacao()), std::exception);
}

TEST(EventoBuilderBase, AccessKeyIsTrimmedAsTheValidationReadsIt) {
  Json cancel = Cancelamento(), carta = Carta();
  // Blanks on both sides, a tab among them, must not reach chNFe, for either event that carries a
  // key.
  cancel["accessKey"] = carta["accessKey"] = "  " + kChave + "\t";
  for (const std::string& xml :
       {Cancelar(Empresa(), cancel), Corrigir(Empresa(), carta)}) {
    const nfe::XmlDoc doc = nfe::ParseXml(xml);
    EXPECT_EQ(Text(doc, "//nfe:chNFe"), kChave);
  }
}

TEST(CancelamentoBuilder, WritesTheEvent) {
  const nfe::XmlDoc doc = nfe::ParseXml(Cancelar(Empresa(), Cancelamento()));
  EXPECT_EQ(nfe::LocalName(doc.root()), "evento");
  EXPECT_EQ(nfe::Attribute(doc.root(), "versao"), "1.00");
  // The Id is "ID", the event type 110111, the access key and the sequence in two digits.
  EXPECT_EQ(nfe::Attribute(nfe::FindChild(doc.root(), "infEvento"), "Id"),
            "ID110111" + kChave + "01");
  const std::pair<const char*, std::string> expected[] = {
      {"//nfe:cOrgao", "41"},
      {"//nfe:tpAmb", "2"},
      {"//nfe:CNPJ", kCnpj},
      {"//nfe:chNFe", kChave},
      {"//nfe:tpEvento", "110111"},
      {"//nfe:nSeqEvento", "1"},
      {"//nfe:verEvento", "1.00"},
      {"//nfe:detEvento/nfe:descEvento", "Cancelamento"},
      {"//nfe:detEvento/nfe:nProt", "141260000000001"},
      {"//nfe:detEvento/nfe:xJust", "Erro na digitacao do valor total"},
  };
  for (const auto& [xpath, text] : expected) EXPECT_EQ(Text(doc, xpath), text) << xpath;
  // The event is dated when it is built, so only the form can be checked: seconds without a
  // fraction and a numeric offset, which a final "Z" would not match.
  EXPECT_TRUE(std::regex_match(Text(doc, "//nfe:dhEvento"),
                               std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  // The protocol goes exactly as received.
  Json payload = Cancelamento();
  // Unlike the justification, the protocol is not cleaned, so its leading space must survive into
  // nProt.
  payload["protocol"] = " 141260000000001";
  EXPECT_EQ(Text(nfe::ParseXml(Cancelar(Empresa(), payload)),
                 "//nfe:detEvento/nfe:nProt"),
            " 141260000000001");
}

TEST(CCeBuilder, SequenceAndFixedTexts) {
  const nfe::XmlDoc doc = nfe::ParseXml(Corrigir(Empresa(), Carta()));
  // Type 110110 sets the correction letter's Id apart from the cancellation's 110111.
  EXPECT_EQ(nfe::Attribute(nfe::FindChild(doc.root(), "infEvento"), "Id"),
            "ID110110" + kChave + "01");
  EXPECT_EQ(Text(doc, "//nfe:nSeqEvento"), "1");
  EXPECT_EQ(Text(doc, "//nfe:descEvento"), "Carta de Correcao");
  EXPECT_EQ(Text(doc, "//nfe:xCorrecao"), "Endereco do destinatario: Rua das Flores, 100");
  EXPECT_EQ(Text(doc, "//nfe:xCondUso"), nfe::kCondicaoUsoCCe);

  Json payload = Carta();
  // Two digits fill the Id's sequence field exactly, so 12 appears alike in the Id and in
  // nSeqEvento.
  payload["sequence"] = 12;
  const nfe::XmlDoc doze = nfe::ParseXml(Corrigir(Empresa(), payload));
  EXPECT_EQ(nfe::Attribute(nfe::FindChild(doze.root(), "infEvento"), "Id"),
            "ID110110" + kChave + "12");
  EXPECT_EQ(Text(doze, "//nfe:nSeqEvento"), "12");
  // A text that is no number, a fraction, and whole numbers on either side of the accepted range.
  // The whole chain is under test, so the exception may come from the reader or from gerar_xml.
  for (const Json& bad : {Json("x"), Json(1.5), Json(21), Json(0)}) {
    payload["sequence"] = bad;
    EXPECT_THROW(Corrigir(Empresa(), payload), std::exception) << bad.dump();
  }
}

// Signed documents: the official schemas accept them and xmlsec1 verifies
// their signatures, run as separate processes on the files as sent.
class SignedEventTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so all its tests share one certificate. The directory comes first
  // because the certificate's files are written into it.
  static void SetUpTestSuite() {
    dir_ = new kt::TempDir();
    cert_ = new kt::TestCertificate(kt::MakeTestCertificate(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  // Signs the parsed document and serializes it again; the result is the text that goes into the
  // lot or straight to Check.
  std::string Sign(const std::string& xml) {
    const nfe::AssinaturaA1 signer(cert_->pfx_path, cert_->password);
    return nfe::SerializeXml(signer.Assinar(nfe::ParseXml(xml)));
  }

  // Both tools read the same file, so the bytes that pass the schema are the ones whose signature
  // is verified. id_element names the element whose Id attribute the signature refers to; without
  // a DTD xmlsec1 cannot tell by itself that Id is an identifier.
  void Check(const std::string& name, const std::string& text, const std::string& schema,
             const std::string& id_element) {
    const std::string path = *dir_ / name;
    kt::WriteFile(path, text);
    const kt::CommandResult lint =
        kt::RunCommand({"xmllint", "--noout", "--schema",
                        kt::ReferencePath("nfe-schemas/PL_010_V1.30/" + schema), path});
    // EXPECT rather than ASSERT lets the signature check run even when the schema refuses the
    // file, so one run reports both.
    EXPECT_EQ(lint.exit_code, 0) << lint.err << "\n" << text;
    const kt::CommandResult verify =
        kt::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", id_element, "--trusted-pem",
                        cert_->cert_pem_path, path});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
  }

  static kt::TempDir* dir_;
  static kt::TestCertificate* cert_;
};
kt::TempDir* SignedEventTest::dir_ = nullptr;
kt::TestCertificate* SignedEventTest::cert_ = nullptr;

TEST_F(SignedEventTest, CancellationInALot) {
  // The event is signed before it is wrapped, so the check also shows that the signature still
  // verifies inside the lot.
  const std::string signed_event = Sign(Cancelar(Empresa(), Cancelamento()));
  Check("canc.xml", nfe::EnvelopeLoteEvento("1", signed_event), "envEventoCancNFe_v1.00.xsd",
        "infEvento");
}

TEST_F(SignedEventTest, CorrectionLetterInALot) {
  Json payload = Carta();
  payload["sequence"] = 2;
  const std::string signed_event = Sign(Corrigir(Empresa(), payload));
  Check("cce.xml", nfe::EnvelopeLoteEvento("202612201530001", signed_event), "envCCe_v1.00.xsd",
        "infEvento");
}

TEST_F(SignedEventTest, Inutilization) {
  Json payload = Inutilizacao();
  // Environment 1 takes the other branch of homologacao than the default body. The document is
  // checked by itself, without a lot around it.
  payload["environment"] = 1;
  Check("inut.xml", Sign(Inutilizar(Empresa(), payload)), "inutNFe_v4.00.xsd",
        "infInut");
}

// Justifications and corrections are cleaned as the document's texts are:
// what the front end types (line feeds, tabs, curly quotes, emoji, text
// beyond the layout's length) still makes an event the schema accepts.
TEST_F(SignedEventTest, TextsAreCleanedAndCutToTheLayout) {
  // Holds one of each case: curly quotes become straight ones, the tab and the line feed become
  // spaces, and the emoji is dropped. Spaces are not merged, so the line feed and the space after
  // it leave two before "do".
  const std::string sujo = "\u201CErro\u201D na\tdigita\u00e7\u00e3o\n do valor \U0001F600 ";
  Json canc = Cancelamento();
  canc["justification"] = sujo + std::string(300, 'x');
  const std::string cancelamento = Cancelar(Empresa(), canc);
  const std::string xjust = Text(nfe::ParseXml(cancelamento), "//nfe:detEvento/nfe:xJust");
  // rfind with position 0 matches only at the start, which makes this a prefix test. The two
  // spaces before the x's are those that stood on either side of the emoji.
  EXPECT_EQ(xjust.rfind("\"Erro\" na digita\u00e7\u00e3o  do valor  xxx", 0), 0u) << xjust;
  EXPECT_EQ(nfe::ContarCaracteres(xjust), 255u);
  Check("canc-sujo.xml", nfe::EnvelopeLoteEvento("1", Sign(cancelamento)),
        "envEventoCancNFe_v1.00.xsd", "infEvento");

  Json carta = Carta();
  // The em dash has no Latin-1 form and must come out as a plain hyphen.
  carta["correctionText"] = "\u2014 " + sujo + std::string(1200, 'y');
  const std::string cce = Corrigir(Empresa(), carta);
  const std::string xcorrecao = Text(nfe::ParseXml(cce), "//nfe:xCorrecao");
  EXPECT_EQ(xcorrecao.rfind("- \"Erro\" na digita", 0), 0u) << xcorrecao;
  EXPECT_EQ(nfe::ContarCaracteres(xcorrecao), 1000u);
  Check("cce-suja.xml", nfe::EnvelopeLoteEvento("1", Sign(cce)), "envCCe_v1.00.xsd", "infEvento");

  Json inut = Inutilizacao();
  // With no filler after it, the text ends in the spaces around the dropped emoji, and these must
  // be trimmed too.
  inut["justification"] = sujo;
  const std::string inutilizacao = Inutilizar(Empresa(), inut);
  EXPECT_EQ(Text(nfe::ParseXml(inutilizacao), "//nfe:xJust"),
            "\"Erro\" na digita\u00e7\u00e3o  do valor");
  Check("inut-suja.xml", Sign(inutilizacao), "inutNFe_v4.00.xsd", "infInut");
}

}  // namespace
}  // namespace korvana::eventos
