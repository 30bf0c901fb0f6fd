// The business rules of the fake SEFAZ: a real document built by the agent's
// builder, signed and given its QR code, is authorized; the same document
// with one rule broken by hand gets that rule's status code and reason.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "tests/fake_sefaz/fake_sefaz_process.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/qrcode.h"
#include "toolkit/sefaz_client.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace korvana::testing {
namespace {

using Json = korvana::Json;
using Mutacao = std::function<void(nfe::XmlDoc&)>;

// Registered with the fake under id 000001 in SetUpTestSuite, and the default Document signs QR
// codes with; the two must agree or every NFC-e would get 464.
const std::string kCsc = "CSC-DE-TESTE-HOMOLOGACAO";

// Throws when nothing matches, so a mistyped path fails its case instead of leaving the document
// unchanged. It returns the first match: "//nfe:det/nfe:prod/..." reaches item 1 alone. The node
// belongs to `doc`.
xmlNodePtr No(nfe::XmlDoc& doc, const std::string& xpath) {
  xmlNodePtr n = nfe::FindFirst(doc, xpath);
  if (!n) throw std::runtime_error("no " + xpath);
  return n;
}
std::string Get(nfe::XmlDoc& doc, const std::string& xpath) { return nfe::NodeText(No(doc, xpath)); }
void Set(nfe::XmlDoc& doc, const std::string& xpath, const std::string& text) {
  xmlNodePtr n = No(doc, xpath);
  // Emptying the node also drops child elements, so Set is for elements that hold text. The new
  // text is added separately because xmlNodeSetContent reads "&" as the start of an entity, and a
  // QR code address may contain one.
  xmlNodeSetContent(n, nullptr);
  xmlNodeAddContent(n, BAD_CAST text.c_str());  // taken literally, "&" included
}

// The modulo 11 digit of an access key. For "43" the sum is 3*2 + 4*3 = 18, the remainder is 7 and
// the digit is 4.
char CheckDigit(const std::string& first43) {
  int sum = 0, weight = 2;
  // Runs from the last digit to the first with weights 2 to 9, starting again at 2. The test comes
  // before the decrement, so the unsigned index stops at 0 without wrapping.
  for (size_t i = first43.size(); i-- > 0; weight = weight == 9 ? 2 : weight + 1)
    sum += (first43[i] - '0') * weight;
  // Remainders 0 and 1 would give 11 and 10, which are not single digits, and both become 0.
  return static_cast<char>('0' + (sum % 11 < 2 ? 0 : 11 - sum % 11));
}

// `s` must not be longer than `n`: the subtraction is unsigned and would wrap to a huge length.
std::string Pad(const std::string& s, size_t n) { return std::string(n - s.size(), '0') + s; }

// Id and cDV made to agree again with the ide fields (after a change to one).
void Rekey(nfe::XmlDoc& doc) {
  const std::string dh = Get(doc, "//nfe:ide/nfe:dhEmi");
  // The fields make 43 digits: 2 of cUF, 4 of year and month, 14 of CNPJ, 2 of mod, 3 of serie, 9
  // of nNF, 1 of tpEmis and 8 of cNF. From a dhEmi of 2026-12-21 the date part is 2612.
  std::string key = Get(doc, "//nfe:ide/nfe:cUF") + dh.substr(2, 2) + dh.substr(5, 2) +
                    Get(doc, "//nfe:emit/nfe:CNPJ") + Get(doc, "//nfe:ide/nfe:mod") +
                    Pad(Get(doc, "//nfe:ide/nfe:serie"), 3) + Pad(Get(doc, "//nfe:ide/nfe:nNF"), 9) +
                    Get(doc, "//nfe:ide/nfe:tpEmis") + Get(doc, "//nfe:ide/nfe:cNF");
  key += CheckDigit(key);
  // Changes an attribute of infNFe, the element that is signed, so Rekey belongs in an edit made
  // before signing.
  xmlSetProp(No(doc, "//nfe:infNFe"), BAD_CAST "Id", BAD_CAST("NFe" + key).c_str());
  Set(doc, "//nfe:ide/nfe:cDV", key.substr(43));
}

std::string Dh(std::time_t t) {
  // The time is moved back three hours and then formatted as UTC, which gives the local time of
  // the fixed -03:00 offset whatever the time zone of the machine: 15:00 UTC is written
  // 12:00:00-03:00.
  t -= 3 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S-03:00", &tm);
  return b;
}

// `change` receives the current text of the QR code and returns the whole new one. The element
// lies outside infNFe, so this can be done after signing.
void SetQr(nfe::XmlDoc& doc, const std::function<std::string(std::string)>& change) {
  Set(doc, "//nfe:qrCode", change(Get(doc, "//nfe:qrCode")));
}

// The tests share one fake, one certificate and one client, made once for the suite. The fake
// therefore keeps the documents and failures of earlier tests, and a test must use new numbers and
// count failures from where it started.
class FakeSefazRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the directory holds the files of the others, the fake is started with the
    // certificate's PEM, the table is loaded from what the fake writes, and the client needs the
    // certificate, the table and the fake's trust directory.
    dir_ = new TempDir;
    a1_ = new TestCertificate(MakeTestCertificate(dir_->path(), false, "1234"));
    sefaz_ = new FakeSefaz(*dir_ / "sefaz", {.client_certs = {a1_->cert_pem_path}});
    // One company and one id are registered; the rows for 462 and 796 depend on the other id and
    // the other CNPJ being unknown.
    sefaz_->RegisterCsc(kCnpj, "2", "000001", kCsc);
    table_ = new nfe::WebServices(nfe::WebServices::Load(sefaz_->WriteWebServices(*dir_ / "ws.tsv")));
    signer_ = new nfe::AssinaturaA1(a1_->pfx_path, "1234");
    client_ = new nfe::ComunicacaoSefaz("PR", a1_->pfx_path, "1234", true, *table_,
                                        sefaz_->trust_dir());
  }
  static void TearDownTestSuite() {
    // The reverse of the order of creation, so nothing is deleted before what was built on it, and
    // the directory goes last.
    delete client_;
    delete signer_;
    delete table_;
    delete sefaz_;
    delete a1_;
    delete dir_;
  }

  // A sale of two items paid exactly; NF-e (55) with a recipient in PR.
  static Json Sale(int number, const std::string& model = "65") {
    // 2 x 4.50 + 3.25 = 12.25, the amount paid. The cases that edit totals or payments rely on
    // these figures.
    Json sale = Json::parse(R"({"series": 1, "environment": 2, "payments": [
      {"method": "01", "value": 12.25}], "items": [
      {"description": "Refrigerante lata", "ncm": "22021000", "quantity": 2, "unitPrice": 4.5,
       "cstIcms": "102", "cstPis": "49", "cstCofins": "49"},
      {"description": "Pao de queijo", "ncm": "19059090", "quantity": 1, "unitPrice": 3.25,
       "cstIcms": "102", "cstPis": "49", "cstCofins": "49"}]})");
    sale["number"] = number;
    sale["model"] = model;
    sale["documentId"] = "regra-" + std::to_string(number);
    // The NFC-e is built without a recipient; the NF-e gets one in the issuer's state, which keeps
    // the operation internal.
    if (model == "55") {
      sale["customer"] = Json::parse(R"({"document": "12345678909", "name": "Fulano de Tal",
        "indIEDest": 9, "isFinalConsumer": true, "address": {"street": "Rua das Flores",
        "number": "10", "district": "Centro", "city": "Curitiba", "state": "PR",
        "zipcode": "80020000", "ibgeCode": "4106902"}})");
    }
    return sale;
  }

  // Builds, changes (`antes`), signs, adds the QR code (NFC-e) with `id_csc`
  // and `csc`, changes again (`depois`).
  static nfe::XmlDoc Document(const Json& sale, const Mutacao& antes = nullptr,
                              const Mutacao& depois = nullptr, const std::string& id_csc = "000001",
                              const std::string& csc = kCsc) {
    static const registros::CompanyRecord company =
        registros::ler_empresa(Json::parse(kCompanyRecordJson));  // the builder keeps a reference
    const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
    builders::NFeBuilder builder(company, pedido, builders::testing::ModoDaVenda(sale));
    auto base = builder.gerar_xml_base();
    nfe::XmlDoc doc = nfe::ParseXml(builder.injetar_tags_reforma(base.xml));
    // Edits made here are covered by the signature, so the fake sees a properly signed document
    // whose contents break the rule.
    if (antes) antes(doc);
    doc = signer_->Assinar(std::move(doc));
    // Done after signing because the QR code of an offline NFC-e carries the digest of the
    // signature. isContingency in the sale decides which of the two forms is made.
    if (sale["model"] == "65")
      doc = nfe::AdicionarQrCode(std::move(doc), id_csc, csc, !sale.value("isContingency", false),
                                 *table_);
    // The signature is already in place, so an edit here must stay outside infNFe or the signature
    // would stop matching.
    if (depois) depois(doc);
    return doc;
  }

  // The status the fake gives the document (0: authorized), and its reason.
  static std::pair<int, std::string> Send(const nfe::XmlDoc& doc, const std::string& model) {
    nfe::ResultadoAutorizacao r = client_->Autorizar(model == "55" ? "nfe" : "nfce", doc);
    // The path goes through protNFe to take the reason given for the document itself and not one
    // given elsewhere in the reply. A reply without it yields an empty reason.
    auto motivo = nfe::TextAt(nfe::ParseXml(r.resposta.body).root(), "//nfe:protNFe//nfe:xMotivo");
    return {r.codigo, motivo.value_or("")};
  }

  // Shared by the tests of the suite and increased for each new document, because the fake refuses
  // a number it has already authorized in the same series.
  static int next_number_;
  static TempDir* dir_;
  static TestCertificate* a1_;
  static FakeSefaz* sefaz_;
  static nfe::WebServices* table_;
  static nfe::AssinaturaA1* signer_;
  static nfe::ComunicacaoSefaz* client_;
};
int FakeSefazRulesTest::next_number_ = 100;
TempDir* FakeSefazRulesTest::dir_;
TestCertificate* FakeSefazRulesTest::a1_;
FakeSefaz* FakeSefazRulesTest::sefaz_;
nfe::WebServices* FakeSefazRulesTest::table_;
nfe::AssinaturaA1* FakeSefazRulesTest::signer_;
nfe::ComunicacaoSefaz* FakeSefazRulesTest::client_;

TEST_F(FakeSefazRulesTest, EachBrokenRuleGetsItsStatusAndReason) {
  const std::time_t now = std::time(nullptr);
  // Counted beforehand because the other tests on the same fake may already have left failures in
  // its report.
  const size_t failures_before = sefaz_->Stats()["check_failures"].size();
  // One row: the document is built with the given id and CSC, edited before and after signing, and
  // must get `cstat`, with 0 meaning authorized. The defaults give an unedited NFC-e with the
  // registered CSC.
  struct Case {
    const char* name;
    int cstat;
    const char* reason;
    std::string model = "65";
    Mutacao antes = nullptr, depois = nullptr;
    std::string id_csc = "000001", csc = kCsc;
  } cases[] = {
      {"valid NFC-e", 0, ""},
      {"valid NF-e", 0, "", "55"},
      {"key does not match the ide fields", 502,
       "Rejeição: Erro na Chave de Acesso - Campo Id não corresponde à concatenação dos campos "
       "correspondentes",
       "65", [](nfe::XmlDoc& d) { Set(d, "//nfe:ide/nfe:cNF", "00000001"); }},
      {"wrong check digit in key and cDV", 253,
       "Rejeição: Digito Verificador da chave de acesso composta inválida", "65",
       [](nfe::XmlDoc& d) {
         // The key is first made right, then its last digit is raised by one (9 wraps to 0) in
         // both Id and cDV. Changing one of them alone would make the two disagree and could be
         // refused for that instead of for the digit.
         Rekey(d);
         std::string dv = Get(d, "//nfe:ide/nfe:cDV");
         std::string wrong(1, static_cast<char>('0' + (dv[0] - '0' + 1) % 10));
         std::string id = nfe::Attribute(No(d, "//nfe:infNFe"), "Id").value_or("");
         xmlSetProp(No(d, "//nfe:infNFe"), BAD_CAST "Id",
                    BAD_CAST(id.substr(0, id.size() - 1) + wrong).c_str());
         Set(d, "//nfe:ide/nfe:cDV", wrong);
       }},
      {"emission an hour ahead", 703,
       "Rejeição: Data-Hora de Emissão posterior ao horário de recebimento", "65",
       [now](nfe::XmlDoc& d) {
         Set(d, "//nfe:ide/nfe:dhEmi", Dh(now + 3600));
         // The key contains the year and month of emission, so an hour's shift across the end of a
         // month would otherwise change what the Id should be.
         Rekey(d);
       }},
      {"NFC-e issued ten minutes ago", 704, "Rejeição: NFC-e com Data-Hora de emissão atrasada",
       "65",
       [now](nfe::XmlDoc& d) {
         Set(d, "//nfe:ide/nfe:dhEmi", Dh(now - 600));
         // Ten minutes back can cross into the previous month as well, so the key is made again
         // here too.
         Rekey(d);
       }},
      {"internal operation to another state", 773,
       "Rejeição: Operação Interna e UF de destino difere da UF do emitente", "55",
       [](nfe::XmlDoc& d) { Set(d, "//nfe:enderDest/nfe:UF", "SP"); }},
      {"item value differs from qCom x vUnCom", 629,
       "Rejeição: Valor do Produto difere do produto Valor Unitário de Comercialização e "
       "Quantidade Comercial",
       "65", [](nfe::XmlDoc& d) { Set(d, "//nfe:det/nfe:prod/nfe:vUnCom", "4.60"); }},
      {"item value differs from qTrib x vUnTrib", 630,
       "Rejeição: Valor do Produto difere do produto Valor Unitário de Tributação e Quantidade "
       "Tributável",
       "65", [](nfe::XmlDoc& d) { Set(d, "//nfe:det/nfe:prod/nfe:qTrib", "2.0100"); }},
      {"total of products differs from the items", 564,
       "Rejeição: Total do Produto / Serviço difere do somatório dos itens", "65",
       [](nfe::XmlDoc& d) { Set(d, "//nfe:ICMSTot/nfe:vProd", "12.26"); }},
      {"total ICMS base differs from the items", 531,
       "Rejeição: Total da BC ICMS difere do somatório dos itens", "65",
       [](nfe::XmlDoc& d) { Set(d, "//nfe:ICMSTot/nfe:vBC", "1.00"); }},
      {"vNF differs from its parts", 610,
       "Rejeição: Total da NF difere do somatório dos Valores compõe o valor Total da NF.", "65",
       [](nfe::XmlDoc& d) { Set(d, "//nfe:ICMSTot/nfe:vNF", "12.24"); }},
      {"payments minus change differ from vNF", 767,
       "Rejeição: NFC-e com somatório dos pagamentos diferente do total da Nota Fiscal", "65",
       [](nfe::XmlDoc& d) { Set(d, "//nfe:detPag/nfe:vPag", "12.30"); }},
      {"no QR code", 394, "Nota Fiscal sem a informação do QR-Code", "65", nullptr,
       [](nfe::XmlDoc& d) {
         // infNFeSupl is outside the signed element, so removing it leaves the signature valid and
         // the missing QR code is what gets refused.
         xmlNodePtr supl = No(d, "//nfe:infNFeSupl");
         xmlUnlinkNode(supl);
         xmlFreeNode(supl);
       }},
      {"QR code of another address", 395,
       "Endereço do site da UF da Consulta via QRCode diverge do previsto", "65", nullptr,
       [](nfe::XmlDoc& d) {
         // Everything from "?p=" on is kept, so the parameters and their hash stay right and the
         // address alone differs.
         SetQr(d, [](std::string q) { return "http://qr.example.com/nfce" + q.substr(q.find("?p=")); });
       }},
      {"QR code with another key", 397,
       "Parâmetro do QR-Code divergente da Nota Fiscal (chAcesso)", "65", nullptr,
       [](nfe::XmlDoc& d) {
         // The key is the 44 characters after "?p=", hence the 3 added to the position. The
         // replacement has the same length, so the parameters after it do not move.
         SetQr(d, [](std::string q) { return q.replace(q.find("?p=") + 3, 44, std::string(44, '1')); });
       }},
      {"QR code of the retired first version", 398,
       "Parâmetro nVersao do QR-Code difere do previsto", "65", nullptr,
       [](nfe::XmlDoc& d) {
         // Rewrites the parameters in the named form of the first version and carries the
         // document's own key over, so that the key still agrees and the version is what differs.
         SetQr(d, [](std::string q) {
           return q.substr(0, q.find("?p=")) + "?chNFe=" + q.substr(q.find("?p=") + 3, 44) +
                  "&nVersao=100&tpAmb=2&dhEmi=" + std::string(50, 'a') +
                  "&vNF=12.25&vICMS=0.00&digVal=" + std::string(56, 'b') +
                  "&cIdToken=000001&cHashQRCode=" + std::string(40, 'C');
         });
       }},
      {"QR hash made with another CSC", 464, "Código de Hash no QR-Code difere do calculado", "65",
       nullptr, nullptr, "000001", "OUTRO-CSC"},
      {"QR code with an unregistered CSC id", 462,
       "Código Identificador do CSC no QR-Code não cadastrado na SEFAZ", "65", nullptr, nullptr,
       "000007"},
      {"QR code of a company without CSC", 796,
       "Rejeição: Empresa sem Chave de Segurança para o QR-Code", "65",
       [](nfe::XmlDoc& d) {
         // This CNPJ has valid check digits but no CSC registered in SetUpTestSuite. It is part of
         // the key, so Rekey has to follow.
         Set(d, "//nfe:emit/nfe:CNPJ", "33333333000191");
         Rekey(d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json sale = Sale(next_number_++, c.model);
    auto [cstat, reason] = Send(Document(sale, c.antes, c.depois, c.id_csc, c.csc), c.model);
    EXPECT_EQ(cstat, c.cstat) << reason;
    // An authorized document may come with a reason text of its own, so the reason is compared for
    // refusals alone.
    if (c.cstat != 0) {
      EXPECT_EQ(reason, c.reason);
    }
  }
  // Each refusal is in the fake's report of what it found wrong.
  EXPECT_EQ(sefaz_->Stats()["check_failures"].size() - failures_before, std::size(cases) - 2);
}

TEST_F(FakeSefazRulesTest, OfflineContingencyQrCodeIsCheckedWithItsOwnFields) {
  Json sale = Sale(next_number_++);
  sale["formaEmissao"] = "9";
  // Document reads this flag to choose the form of the QR code, while formaEmissao goes into the
  // sale; the two have to be set together.
  sale["isContingency"] = true;
  sale["justificativaContingencia"] = "Falha de comunicacao com a SEFAZ no momento da emissao";
  EXPECT_EQ(Send(Document(sale), "65").first, 0);
  // The first document was authorized, so the second needs another number, or it could be refused
  // as a duplicate before its hash is looked at.
  sale["number"] = next_number_++;
  // The offline form has a hash of its own fields, and a wrong CSC must be noticed there as it is
  // in the online form.
  EXPECT_EQ(Send(Document(sale, nullptr, nullptr, "000001", "OUTRO-CSC"), "65").first, 464);
}

TEST_F(FakeSefazRulesTest, SameKeyIsADuplicateAndSameNumberUnderAnotherKeyIs539) {
  const Json sale = Sale(next_number_++);
  const nfe::XmlDoc first = Document(sale);
  // The rest of the test needs this number to be on record at the fake, so there is no point in
  // going on without it.
  ASSERT_EQ(Send(first, "65").first, 0);
  EXPECT_EQ(Send(first, "65").first, 204);

  // The same number issued again with another cNF: another key.
  const nfe::XmlDoc twin = Document(sale, [](nfe::XmlDoc& d) {
    // The number and series stay the same; the new cNF, through Rekey, is what gives the document
    // another key.
    Set(d, "//nfe:ide/nfe:cNF", "87654321");
    Rekey(d);
  });
  auto [cstat, reason] = Send(twin, "65");
  EXPECT_EQ(cstat, 539);
  // Id is "NFe" followed by the key, so the first three characters are dropped. The reason must
  // name the key already authorized, not the one just sent.
  const std::string key = nfe::Attribute(nfe::FindFirst(first, "//nfe:infNFe"), "Id")->substr(3);
  // rfind with position 0 can match at the start alone, which makes this a test of the prefix;
  // whatever the reason says after the key is left open.
  EXPECT_EQ(reason.rfind("Duplicidade de NF-e com diferença na Chave de Acesso [chNFe: " + key + "]",
                         0),
            0u)
      << reason;

  // Another series is another number.
  Json other = sale;
  // The number is the one already authorized, so the acceptance shows that duplicates are looked
  // up by series and number together.
  other["series"] = 2;
  EXPECT_EQ(Send(Document(other), "65").first, 0);
}

}  // namespace
}  // namespace korvana::testing
