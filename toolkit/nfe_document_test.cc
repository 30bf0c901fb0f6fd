// Access key, IBGE tables, time zone and the serializer's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/chave_acesso.h"
#include "toolkit/data_hora.h"
#include "toolkit/error.h"
#include "toolkit/fonte_dados.h"
#include "toolkit/ibge.h"
#include "toolkit/nfe_document.h"
#include "toolkit/serializer.h"
#include "toolkit/xml.h"

namespace nfe {
namespace {

using korvana::testing::kCnpj;

// The path starts from the source root macro, not from the working directory, so the tests read
// the same table wherever they are started.
std::string TablePath() { return std::string(KORVANA_SOURCE_ROOT) + "/data/ibge_municipios.tsv"; }

// The function-local static parses the table on the first call and shares it with the later ones.
// If Carregar throws, the static stays unset and the next call tries again.
const TabelaMunicipios& Table() {
  static const TabelaMunicipios t = TabelaMunicipios::Carregar(TablePath());
  return t;
}

// Starts from the bare check digit function, goes on to whole-key validation, and ends with a key
// built from components and with the component errors.
TEST(ChaveAcessoTest, CheckDigitAndLayout) {
  // The layout manual's example key ends in 5.
  EXPECT_EQ(DigitoVerificador("5206043300991100250655012000000780026730161"), 5);
  // The same 43 digits with the 5 appended pass. A last digit of 4 fails, and so does the 43-digit
  // string that lacks its check digit.
  EXPECT_TRUE(ChaveValida("52060433009911002506550120000007800267301615"));
  EXPECT_FALSE(ChaveValida("52060433009911002506550120000007800267301614"));
  EXPECT_FALSE(ChaveValida("5206043300991100250655012000000780026730161"));

  // Year and month shrink to four digits, and series and number are padded with zeros: 2026 and 3
  // give "2603", "1" gives "001", "42" gives "000000042". With the state, CNPJ, model "65", the
  // "1" and the eight-digit code that makes 43 digits, and the 44th is the check digit, left to
  // ChaveValida below.
  ComponentesChave c{"41", 2026, 3, kCnpj, "65", "1", "42", "1", "22803570"};
  std::string key = MontarChaveAcesso(c);
  EXPECT_EQ(key.substr(0, 43), "412603" + std::string(kCnpj) + "65001000000042122803570");
  EXPECT_TRUE(ChaveValida(key));

  // Each row spoils one component of the good key above: a series of four digits or with a letter,
  // a number of ten digits, a CNPJ of twelve, a numeric code of seven and a state of one. The
  // fragment must occur in the message, so an error about another component does not pass.
  struct Bad {
    ComponentesChave c;
    const char* fragment;
  } bad[] = {
      {{"41", 2026, 3, kCnpj, "65", "1000", "42", "1", "22803570"}, "Série"},
      {{"41", 2026, 3, kCnpj, "65", "A", "42", "1", "22803570"}, "Série"},
      {{"41", 2026, 3, kCnpj, "65", "1", "1234567890", "1", "22803570"}, "Número"},
      {{"41", 2026, 3, "111111110001", "65", "1", "42", "1", "22803570"}, "CNPJ"},
      {{"41", 2026, 3, kCnpj, "65", "1", "42", "1", "2280357"}, "Código numérico"},
      {{"4", 2026, 3, kCnpj, "65", "1", "42", "1", "22803570"}, "UF"},
  };
  for (const auto& b : bad) {
    // ADD_FAILURE is reached only when nothing was thrown. It does not end the test, so the
    // remaining rows still run.
    try {
      MontarChaveAcesso(b.c);
      ADD_FAILURE() << b.fragment;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
    }
  }
}

// Lower case is accepted. An unknown abbreviation gives an empty result from CodigoUfIbge, while
// CodigoUf throws when it has no code to return.
TEST(IbgeTest, StateCodes) {
  EXPECT_EQ(CodigoUf("PR"), "41");
  EXPECT_EQ(CodigoUf("sp"), "35");
  EXPECT_EQ(CodigoUf("DF"), "53");
  EXPECT_EQ(SiglaUf("29"), "BA");
  EXPECT_FALSE(CodigoUfIbge("XX"));
  EXPECT_THROW(CodigoUf(""), Error);
}

TEST(IbgeTest, MunicipalityLookupNormalisesNames) {
  const auto& t = Table();
  // A lower bound, not the exact count: it catches a truncated table without tying the test to one
  // edition of it.
  EXPECT_GT(t.size(), 5500u);
  // The spellings vary in case, accents, outer and repeated spaces, and in an apostrophe or hyphen
  // against a space. Variants of one name must reach the same code.
  struct Case {
    const char* city;
    const char* uf;
    const char* code;
  } cases[] = {
      {"São Paulo", "SP", "3550308"},
      {"SAO PAULO", "sp", "3550308"},
      {"  sao   paulo ", "SP", "3550308"},
      {"Curitiba", "PR", "4106902"},
      {"SÃO JOSÉ DOS PINHAIS", "PR", "4125506"},
      {"Santa Bárbara d'Oeste", "SP", "3545803"},
      {"SANTA BARBARA D OESTE", "SP", "3545803"},
      {"Embu-Guaçu", "SP", "3515103"},
      {"Embu Guacu", "SP", "3515103"},
  };
  // value_or("-") turns a failed lookup into an ordinary mismatch that prints the city, instead of
  // reading an empty optional.
  for (const auto& c : cases) EXPECT_EQ(t.Codigo(c.city, c.uf).value_or("-"), c.code) << c.city;
  // The state is part of the lookup key: a right name under the wrong state finds nothing, and the
  // same holds for a code passed to Contem.
  EXPECT_FALSE(t.Codigo("Curitiba", "SP"));
  EXPECT_TRUE(t.Contem("4106902", "PR"));
  EXPECT_FALSE(t.Contem("4106902", "SC"));
  try {
    t.CodigoOuErro("Cidade Inventada", "PR");
    FAIL();
  } catch (const Error& e) {
    // The message has to carry both the name and the state asked for, so that a user can tell
    // which address to correct.
    std::string m = e.what();
    EXPECT_NE(m.find("Município não encontrado"), std::string::npos);
    EXPECT_NE(m.find("Cidade Inventada"), std::string::npos);
    EXPECT_NE(m.find("PR"), std::string::npos);
  }
}

// Runs the generator again on the reference data and compares the result byte for byte, so a hand
// edit of the table or a generator change without a new table fails here.
TEST(IbgeTest, CommittedTableIsTheGeneratorsOutput) {
  namespace kt = korvana::testing;
  kt::TempDir dir;
  auto r = kt::RunCommand({"python3", kt::SourcePath("data/ibge_gerar.py"),
                           kt::ReferencePath("ibge"), dir / "out.tsv"});
  // An ASSERT, because after a failed run out.tsv may not exist and the comparison would hide the
  // script's own error output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(kt::ReadFile(dir / "out.tsv"), kt::ReadFile(TablePath()));
}

// The refused texts are an empty table, a row without its name column, a code whose first two
// digits belong to another state (35 against PR, which is 41), and two codes for names that become
// equal once case is ignored.
TEST(IbgeTest, MalformedTableIsRefused) {
  EXPECT_THROW(TabelaMunicipios::DoTexto(""), Error);
  EXPECT_THROW(TabelaMunicipios::DoTexto("4106902\tPR\n"), Error);
  EXPECT_THROW(TabelaMunicipios::DoTexto("3506902\tPR\tCuritiba\n"), Error);  // code of SP
  EXPECT_THROW(TabelaMunicipios::DoTexto("4106902\tPR\tCuritiba\n4106903\tPR\tCURITIBA\n"), Error);
  // Comment lines are skipped and a CR before the line feed is tolerated, so only the one data row
  // is counted.
  EXPECT_EQ(TabelaMunicipios::DoTexto("# c\n4106902\tPR\tCuritiba\r\n").size(), 1u);
}

TEST(DataHoraTest, SaoPauloOffsetComesFromTheZoneDatabase) {
  using namespace std::chrono;
  // 2026-07-01 15:00 UTC: Brasília time, no daylight saving since 2019.
  sys_seconds july = sys_days{year{2026} / 7 / 1} + hours{15};
  EXPECT_EQ(EmFuso(july).Iso(), "2026-07-01T12:00:00-03:00");
  // 2018-12-01 12:00 UTC fell in the last daylight-saving summer (-02:00).
  sys_seconds dst = sys_days{year{2018} / 12 / 1} + hours{12};
  EXPECT_EQ(EmFuso(dst).Iso(), "2018-12-01T10:00:00-02:00");
  // Local date decides the access key's month: 01:30 UTC on the 1st is still
  // the previous month in São Paulo.
  DataHora d = EmFuso(sys_days{year{2026} / 5 / 1} + minutes{90});
  // 01:30 UTC less three hours is 22:30 on 30 April.
  EXPECT_EQ(d.mes, 4);
  EXPECT_EQ(d.dia, 30);
  // The zone argument replaces the São Paulo default; Lisbon is one hour ahead of UTC in July. A
  // name the zone database lacks must throw rather than fall back to the default.
  EXPECT_EQ(EmFuso(july, "Europe/Lisbon").Iso(), "2026-07-01T16:00:00+01:00");
  EXPECT_THROW(EmFuso(july, "Nowhere/Atlantis"), Error);
}

// A source that hands out the same shared note on each call and ignores the query arguments, so
// the serializer sees exactly what the test built.
class OneDocument : public FonteDados {
 public:
  explicit OneDocument(std::shared_ptr<Entidade> e) : e_(std::move(e)) {}
  std::vector<std::shared_ptr<Entidade>> Listar(const std::string&, const Filtros&) override {
    return {e_};
  }
  void Limpar() override {}

 private:
  std::shared_ptr<Entidade> e_;
};

// Builds a note with one item. `simples` sets both the issuer's crt and the item's tax regime,
// which keeps the two consistent, and decides whether `icms_code` is read as a CSOSN or as a CST.
std::shared_ptr<NotaFiscal> MinimalNote(const std::string& icms_code, bool simples) {
  Identificacao ide;
  ide.uf = "PR";
  ide.cMunFG = "4106902";
  ide.natOp = "VENDA";
  ide.tpNF = "1";
  ide.tpEmis = "1";
  ide.mod = "55";
  ide.cNF = "12345678";
  ide.serie = "1";
  ide.nNF = "1";
  ide.dhEmi = Agora();
  ide.tpImp = "1";
  auto n = std::make_shared<NotaFiscal>(ide);
  Emitente e;
  e.cnpj = kCnpj;
  e.xNome = "EMPRESA";
  e.ie = "1234567890";
  e.crt = simples ? "1" : "3";
  e.endereco.xMun = "Curitiba";
  e.endereco.uf = "PR";
  e.endereco.cep = "80000000";
  n->set_emitente(e);
  Item it;
  it.prod.cProd = "1";
  it.prod.cEAN = it.prod.cEANTrib = "SEM GTIN";
  it.prod.xProd = "X";
  it.prod.ncm = "00000000";
  it.prod.cfop = "5102";
  it.prod.uCom = it.prod.uTrib = "UN";
  it.icms.simples_nacional = simples;
  it.icms.codigo = icms_code;
  // The batch test below serializes notes with this code, so a refusal in the ICMS cases does not
  // come from PIS or COFINS.
  it.pis.cst = it.cofins.cst = "07";
  n->adicionar_item(it);
  return n;
}

// For each code the message must name it under the right label, CST or CSOSN, and give the item's
// position, counted from 1.
TEST(SerializacaoNFeTest, CodesWithoutAGroupFailWithTheirName) {
  struct Case {
    const char* code;
    bool simples;
    const char* fragment;
  } cases[] = {
      {"10", false, "CST de ICMS 10"},
      {"77", false, "CST de ICMS inválido: '77'"},
      {"201", true, "CSOSN 201"},
      {"999", true, "CSOSN inválido: '999'"},
  };
  for (const auto& c : cases) {
    OneDocument src(MinimalNote(c.code, c.simples));
    SerializacaoNFe s(src, true, std::nullopt, Table());
    try {
      s.ExportarLote();
      ADD_FAILURE() << c.code;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("(item 1)"), std::string::npos) << e.what();
    }
  }
  // Code 102 is one the serializer accepts, so the first item is good and only the copy added
  // after it, with its PIS code changed, can cause the failure.
  auto note = MinimalNote("102", true);
  Item bad_pis = note->itens()[0];
  bad_pis.pis.cst = "97";
  note->adicionar_item(bad_pis);
  OneDocument src(note);
  SerializacaoNFe s(src, true, std::nullopt, Table());
  EXPECT_THROW(s.ExportarLote(), Error);
}

TEST(SerializacaoNFeTest, UnknownStateAndEmptySourceFail) {
  Identificacao ide;
  ide.uf = "XX";
  // The state is checked while the note is constructed, before it has an issuer or items.
  EXPECT_THROW(NotaFiscal{ide}, Error);
  // The overrides are private here, but calls made through FonteDados still reach them.
  class Empty : public FonteDados {
    std::vector<std::shared_ptr<Entidade>> Listar(const std::string&, const Filtros&) override {
      return {};
    }
    void Limpar() override {}
  } empty;
  SerializacaoNFe s(empty, true, std::nullopt, Table());
  EXPECT_THROW(s.ExportarLote(), Error);
}

TEST(SerializacaoNFeTest, BatchOfSeveralDocumentsHasALoteRoot) {
  class Two : public FonteDados {
   public:
    std::vector<std::shared_ptr<Entidade>> Listar(const std::string&, const Filtros&) override {
      return {MinimalNote("102", true), MinimalNote("00", false)};
    }
    void Limpar() override {}
  } two;
  // The second argument is false here, and the tpAmb expected below is then "1".
  SerializacaoNFe s(two, false, std::nullopt, Table());
  XmlDoc doc = s.ExportarLote();
  EXPECT_EQ(LocalName(doc.root()), "lote");
  EXPECT_EQ(FindAll(doc.root(), "nfe:NFe").size(), 2u);
  // XPath positions start at 1, so NFe[2] is the note built with "00". This also checks that the
  // batch keeps the order of the source.
  EXPECT_EQ(TextAt(doc.root(), "nfe:NFe[2]//nfe:ICMS00/nfe:CST").value_or(""), "00");
  EXPECT_EQ(TextAt(doc.root(), "nfe:NFe[1]//nfe:tpAmb").value_or(""), "1");
}

}  // namespace
}  // namespace nfe
