// The builder's parts on their own (D, the cNF, the one-entity source) and
// its post-processing: control characters, contingency, the recipient of an
// anonymous sale, the NFe element as the text.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/nfe/builders/cnf.h"
#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "core/nfe/registros/money.h"
#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

using namespace korvana::builders::testing;
using registros::D;
using registros::decimal_text;

// The cNF of a request whose documentId is `id`.
std::string CnfDe(const Json& id) {
  // The request holds nothing but the id, which is enough to read it and keeps the result
  // independent of the other fields.
  return gerar_cnf_por_uuid(registros::ler_pedido_emissao({{"documentId", id}}).id_documento);
}

// Rounding works on the decimal text, half away from zero. The double 1.005 lies slightly below
// that value, so rounding the binary number would give 1.00; from the text it gives 1.01, and
// -1.005 gives -1.01. Null counts as zero, and -0.0 loses its sign.
TEST(MoneyTest, DRoundsTheValuesDecimalText) {
  struct Case {
    Json value;
    const char* expected;
  } cases[] = {
      {nullptr, "0.00"}, {10, "10.00"},     {1.005, "1.01"},   {2.675, "2.68"},
      {0.125, "0.13"},   {-1.005, "-1.01"}, {0.00001, "0.00"}, {"3.14159", "3.14"},
      {" 2.5 ", "2.50"}, {"1e2", "100.00"}, {1.555, "1.56"},   {18.125, "18.13"},
      {1.6525, "1.65"},  {1e-300, "0.00"},  {-0.0, "0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.value).ToString(), c.expected) << c.value.dump();
  // Small numbers turn into exponent notation, so D has to accept that form as well.
  EXPECT_EQ(decimal_text(Json(0.00001)), "1e-05");
  // A product keeps all its places, 4.9950 here; rounding to cents is a separate step.
  EXPECT_EQ((D(1.50) * D(3.33)).ToString(), "4.9950");
  for (const Json& bad : {Json("abc"), Json("NaN"), Json("Infinity"), Json(""), Json(true),
                          Json::array(), Json::object()}) {
    // Unlike null, an empty string is refused, as are booleans and non-finite numbers.
    EXPECT_THROW(D(bad), nfe::Error) << bad.dump();
  }
}

// The same id must give the same code, since the code is derived and not drawn at random. A number
// and its text are the same id.
TEST(CnfTest, DerivedFromTheDocumentId) {
  EXPECT_EQ(CnfDe("abc"), "22803570");
  for (const Json& unset : {Json(), Json(""), Json(false), Json(0)}) {
    // Zero and false count as no id, like null and empty text, and all of them share this
    // fallback.
    EXPECT_EQ(CnfDe(unset), "12345678");
  }
  EXPECT_EQ(CnfDe(Json(7)), CnfDe(Json("7")));
  for (const char* id : {"8f14e45f-ceea-467a-9575-7a9d2b3e1c01", "x", "São Paulo"}) {
    std::string c = CnfDe(id);
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9]{8}"))) << c;
  }
}

// The source ignores the entity name and the filter, and clearing it must not lose the note.
TEST(FonteMemoriaTest, AlwaysAnswersItsOneEntity) {
  auto nota = std::make_shared<nfe::Entidade>();
  FonteMemoria f(nota);
  EXPECT_EQ(f.Listar("Evento", {{"x", "y"}}).at(0), nota);
  f.Limpar();
  EXPECT_EQ(f.Listar("NotaFiscal").size(), 1u);
}

// Checks what happens to the text after the note is filled in, then the contingency fields. Each
// control character is replaced one for one, so one next to a space leaves two spaces.
TEST(PostProcessingTest, ControlCharactersAndContingency) {
  Json req = Request();
  req["environment"] = 1;
  req["items"][0]["description"] = std::string("Cafe\x0b moido\x1b x\ty\nz\rw");
  Built b = Build(Company(), req);
  // Control characters become spaces, so the text stays what the schema accepts.
  EXPECT_EQ(b.T("//nfe:det/nfe:prod/nfe:xProd"), "Cafe  moido  x y z w");
  EXPECT_EQ(b.xml.find('\x0b'), std::string::npos);
  EXPECT_EQ(b.xml.find('\x1b'), std::string::npos);

  const std::string just = "Falha de comunicacao com a SEFAZ no momento da emissao";
  using registros::FormaEmissao;
  struct Case {
    const char* name;
    ModoEmissao modo;
    bool contingency;
  } cases[] = {
      {"contingency build", {FormaEmissao::kContingenciaOfflineNfce, just}, true},
      {"normal build", {FormaEmissao::kNormal, std::nullopt}, false},
      {"contingency without justification", {FormaEmissao::kContingenciaOfflineNfce, std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    Built bc = Build(Company(), Request(), c.modo);
    EXPECT_EQ(bc.Count("//nfe:ide/nfe:dhCont"), c.contingency ? 1u : 0u) << c.name;
    // The emission type follows the mode even where the justification is missing; only the
    // contingency date and reason are then left out.
    EXPECT_EQ(bc.T("//nfe:ide/nfe:tpEmis"), registros::texto(c.modo.forma)) << c.name;
    if (c.contingency) {
      EXPECT_EQ(bc.T("//nfe:ide/nfe:xJust"), just);
    }
  }
  const registros::CompanyRecord company = registros::ler_empresa(Company());
  const Json request = Request();
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(request);
  NFeBuilder builder(company, pedido);
  // Malformed XML must raise an error rather than pass through unchanged. The well-formed input
  // after it loses its dest element, since the request is an anonymous sale.
  EXPECT_THROW(builder.injetar_tags_reforma("<NFe><infNFe>"), nfe::Error);
  // When the export's root is the NFe element itself, that element is the text.
  EXPECT_EQ(builder.injetar_tags_reforma(
                "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><dest/></NFe>"),
            "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>");
  // The byte FF can never occur in UTF-8 and becomes U+FFFD, three bytes long; the valid two-byte
  // character after it is kept.
  EXPECT_EQ(utf8_valido("a\xff"
                        "b\xc3\xa9"),
            "a\xEF\xBF\xBD"
            "b\xc3\xa9");
}

}  // namespace
}  // namespace korvana::builders
