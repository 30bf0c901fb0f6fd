/*
 * Compares the committed web-service table, through the public lookups, with JSON and XML
 * reference files, and feeds Parse small broken tables to check its messages. The lookup tests
 * share the one table from Servicos, and ReferenceUrl finds the expected address in the XML. The
 * last test runs the Python generator on the reference directory, so it needs python3.
 */
#include "toolkit/webservices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/testing.h"
#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

// The loops over every state rely on this list; a state left out would go unchecked without a
// failure.
const char* const kUfs[] = {"AC", "AL", "AM", "AP", "BA", "CE", "DF", "ES", "GO",
                            "MA", "MG", "MS", "MT", "PA", "PB", "PE", "PI", "PR",
                            "RJ", "RN", "RO", "RR", "RS", "SC", "SE", "SP", "TO"};

const WebServices& Servicos() {
  // Built on first use. If Load throws, the static stays uninitialised and the next call tries
  // again.
  static const WebServices ws = WebServices::Load(kt::SourcePath("data/webservices.tsv"));
  return ws;
}

// The address of a service as the public SEFAZ table lists it.
std::string ReferenceUrl(const XmlDoc& ws_xml, const std::string& sigla, const std::string& env,
                         const std::string& element) {
  // sigla is an authorizer such as "SVRS" for an operation and a state for a QR-code address. A
  // missing element gives "", which no loaded address can equal, as Parse refuses empty ones.
  auto text = TextAt(ws_xml.root(), "UF[sigla='" + sigla + "']/" + env + "/" + element);
  return text ? *text : "";
}

TEST(WebServices, AuthorizerOfEveryStateMatchesReference) {
  // Indexed by model number, then by state. A state missing from the file gives a JSON null, so
  // the comparison fails.
  auto ref = nlohmann::json::parse(kt::ReadFile(kt::ReferencePath("sefaz/autorizadores.json")));
  for (const char* uf : kUfs) {
    EXPECT_EQ(Servicos().Autorizador(uf, "nfce"), ref["65"][uf]) << uf;
    EXPECT_EQ(Servicos().Autorizador(uf, "nfe"), ref["55"][uf]) << uf;
    EXPECT_EQ(Servicos().Autorizador(uf, "65"), ref["65"][uf]) << uf;
  }
  EXPECT_EQ(Servicos().Autorizador("BA", "nfce"), "SVRS");
  EXPECT_EQ(Servicos().Autorizador("BA", "nfe"), "BA");
  EXPECT_EQ(Servicos().Autorizador("MA", "nfe"), "SVAN");
}

TEST(WebServices, OperationUrlsMatchReference) {
  XmlDoc mod55 = ParseXml(kt::ReadFile(kt::ReferencePath("sefaz/wsnfe_4.00_mod55.xml")));
  XmlDoc mod65 = ParseXml(kt::ReadFile(kt::ReferencePath("sefaz/wsnfe_4.00_mod65.xml")));
  // sigla is the authorizer expected for uf, written by hand: BA with nfce is looked up under
  // SVRS, so each case covers both steps of Url.
  struct Case {
    const char* uf;
    const char* modelo;
    bool homologacao;
    const char* operacao;
    const XmlDoc& ref;
    const char* sigla;
    const char* element;
  } cases[] = {
      {"BA", "nfe", true, "NFeAutorizacao4", mod55, "BA", "NfeAutorizacao"},
      {"BA", "nfce", true, "NFeAutorizacao4", mod65, "SVRS", "NfeAutorizacao"},
      {"BA", "nfce", false, "NFeRecepcaoEvento4", mod65, "SVRS", "RecepcaoEvento"},
      {"MA", "nfe", false, "NFeConsultaProtocolo4", mod55, "SVAN", "NfeConsultaProtocolo"},
      {"SP", "nfce", false, "NFeInutilizacao4", mod65, "SP", "NfeInutilizacao"},
      {"GO", "nfce", true, "NFeRecepcaoEvento4", mod65, "GO", "RecepcaoEvento"},
      {"RS", "nfe", true, "NFeRetAutorizacao4", mod55, "RS", "NfeRetAutorizacao"},
      {"MG", "nfce", false, "NFeStatusServico4", mod65, "MG", "NfeStatusServico"},
  };
  for (const auto& c : cases) {
    std::string expected =
        ReferenceUrl(c.ref, c.sigla, c.homologacao ? "homologacao" : "producao", c.element);
    // Stops on a wrong path into the reference, which would otherwise look like an error in the
    // table.
    ASSERT_FALSE(expected.empty()) << c.uf << " " << c.operacao;
    EXPECT_EQ(Servicos().Url(c.uf, c.modelo, c.homologacao, c.operacao), expected)
        << c.uf << " " << c.modelo << " " << c.operacao;
  }
  // Every state answers every operation of both models in both environments.
  for (const char* uf : kUfs) {
    for (const char* modelo : {"nfe", "nfce"}) {
      for (bool hom : {true, false}) {
        for (const char* op : {"NFeAutorizacao4", "NFeRetAutorizacao4", "NFeConsultaProtocolo4",
                               "NFeRecepcaoEvento4", "NFeInutilizacao4", "NFeStatusServico4"}) {
          // rfind from position 0 can match at the start alone, so this is a prefix test. The
          // loops make 27 x 2 x 2 x 6 = 648 lookups.
          EXPECT_EQ(Servicos().Url(uf, modelo, hom, op).rfind("https://", 0), 0u) << uf << op;
        }
      }
    }
  }
}

TEST(WebServices, NfceQrCodeAndUrlChaveOfEveryStateMatchReference) {
  XmlDoc mod65 = ParseXml(kt::ReadFile(kt::ReferencePath("sefaz/wsnfe_4.00_mod65.xml")));
  auto chave =
      nlohmann::json::parse(kt::ReadFile(kt::ReferencePath("sefaz/uri_consulta_nfce.json")));
  for (const char* uf : kUfs) {
    EXPECT_EQ(Servicos().UrlQrCode(uf, true),
              ReferenceUrl(mod65, uf, "homologacao", "NfeConsultaQR"));
    EXPECT_EQ(Servicos().UrlQrCode(uf, false),
              ReferenceUrl(mod65, uf, "producao", "NfeConsultaQR"));
    // This JSON is keyed by environment number first: "2" for homologation, "1" for production.
    EXPECT_EQ(Servicos().UrlChave(uf, true), chave["2"][uf]) << uf;
    EXPECT_EQ(Servicos().UrlChave(uf, false), chave["1"][uf]) << uf;
  }
}

// The misses differ: an unknown state, an unknown model, an operation outside the table, states
// without NFC-e addresses and a file that cannot be opened.
TEST(WebServices, UnknownLookupsThrow) {
  EXPECT_THROW(Servicos().Autorizador("XX", "nfe"), Error);
  EXPECT_THROW(Servicos().Autorizador("BA", "57"), Error);
  EXPECT_THROW(Servicos().Url("BA", "nfe", true, "NFeDistribuicaoDFe"), Error);
  EXPECT_THROW(Servicos().UrlQrCode("XX", true), Error);
  EXPECT_THROW(Servicos().UrlChave("", false), Error);
  EXPECT_THROW(WebServices::Load("/nonexistent/webservices.tsv"), Error);
}

TEST(WebServices, BrokenFileNamesLineAndFault) {
  const std::string good = kt::ReadFile(kt::SourcePath("data/webservices.tsv"));
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"# c\nautorizador\tnfe\tBA\n", "linha 2"},
      {"bogus\tx\n", "tipo de registro desconhecido"},
      {"url\tnfe\tBA\t3\tNFeAutorizacao4\thttps://x\n", "ambiente"},
      {"url\tnfe\tBA\t1\tNFeOutra4\thttps://x\n", "operação desconhecida"},
      {"url\tnfe\tBA\t1\tNFeAutorizacao4\thttps://a b\n", "endereço inválido"},
      {"qrcode\tBA\t1\t200\thttp://x\nqrcode\tBA\t1\t200\thttp://y\n",
       "linha 2): registro repetido"},
      {"autorizador\tnfce\tBA\tSVRS\n", "SVRS"},  // an authorizer without addresses
      {"", "nenhum autorizador"},
      {good + "autorizador\tnfe\tZZ\tBA\n", ""},  // well formed: accepted
  };
  for (const auto& c : cases) {
    if (c.fault.empty()) {
      EXPECT_NO_THROW(WebServices::Parse(c.text, "t.tsv"));
      continue;
    }
    try {
      WebServices::Parse(c.text, "t.tsv");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.tsv"), std::string::npos) << e.what();
    }
  }
}

TEST(WebServices, SharedTableIsLoadedOnce) {
  auto a = WebServices::Shared(kt::SourcePath("data/webservices.tsv"));
  auto b = WebServices::Shared(kt::SourcePath("data/webservices.tsv"));
  // Equal pointers show that it is one object, not two with the same contents.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_THROW(WebServices::Shared("/nonexistent/ws.tsv"), Error);
}

// Byte for byte, so an edit made to the data file by hand fails here unless the script or its
// reference input yields the same text.
TEST(WebServices, CommittedTableIsWhatTheGeneratorMakes) {
  kt::TempDir dir;
  auto r = kt::RunCommand({"python3", kt::SourcePath("scripts/gen_webservices.py"),
                           kt::ReferencePath("sefaz"), dir / "ws.tsv"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(kt::ReadFile(dir / "ws.tsv"), kt::ReadFile(kt::SourcePath("data/webservices.tsv")));
}

}  // namespace
}  // namespace nfe
