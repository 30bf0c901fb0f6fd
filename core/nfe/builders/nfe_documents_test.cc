// Representative sales, each built, signed with an A1 test certificate and
// (NFC-e) given its QR code exactly as the emission flow does, then checked
// against the official NF-e 4.00 schema and verified with the xmlsec1
// command line as a separate process.
#include <gtest/gtest.h>
#include <libxml/xmlschemas.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>

#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "tests/test_company.h"
#include "tests/testing.h"
#include "toolkit/chave_acesso.h"
#include "toolkit/qrcode.h"
#include "toolkit/signer.h"
#include "toolkit/webservices.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

namespace kt = korvana::testing;

// What the tests share: two test certificates with a signer for each, the web service table and
// the compiled schema. The constructor's order matters, since each signer opens the .pfx file that
// MakeTestCertificate has just put in its directory. The signers are pointers because they can
// only be built once those paths exist.
struct Env {
  kt::TempDir dir;
  kt::TestCertificate modern, legacy;
  std::unique_ptr<nfe::AssinaturaA1> signer, legacy_signer;
  nfe::WebServices ws = nfe::WebServices::Load(kt::SourcePath("data/webservices.tsv"));
  xmlSchemaPtr schema = nullptr;
  Env() {
    // One directory per certificate keeps the files of the two apart.
    std::string a = dir / "a", b = dir / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    modern = kt::MakeTestCertificate(a, false, "senha-teste");
    legacy = kt::MakeTestCertificate(b, true, "1234");
    signer = std::make_unique<nfe::AssinaturaA1>(modern.pfx_path, modern.password);
    legacy_signer = std::make_unique<nfe::AssinaturaA1>(legacy.pfx_path, legacy.password);
    nfe::InitXml();
    std::string xsd = kt::ReferencePath("nfe-schemas/PL_010_V1.30/nfe_v4.00.xsd");
    xmlSchemaParserCtxtPtr ctx = xmlSchemaNewParserCtxt(xsd.c_str());
    // libxml2 returns null when the schema cannot be read or compiled. Nothing is thrown here, so
    // the first test asserts on the pointer before it uses it. The parser context is needed only
    // for this call and is freed at once, while the schema lives on for every validation.
    schema = xmlSchemaParse(ctx);
    xmlSchemaFreeParserCtxt(ctx);
  }
};

// Builds the environment on the first call and hands out the same one afterwards, so certificates
// and schema are made once per process. It is never deleted, which keeps every reference to it
// good until the process ends.
Env& E() {
  static Env* env = new Env();
  return *env;
}

// Messages of the validation under way. CollectError gets no context pointer from Validate, so the
// text travels through this global, which makes it one validation at a time.
std::string schema_errors;
void CollectError(void*, const char* fmt, ...) {
  // Cuts a single message at 1023 characters plus the terminator. The text is appended, not
  // assigned, because libxml2 may call back several times for one document.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  schema_errors += buf;
}

// Schema errors of the document, "" when it is valid.
std::string Validate(const nfe::XmlDoc& doc) {
  // Drops the messages of the previous document, which would otherwise show up in this one's
  // result.
  schema_errors.clear();
  xmlSchemaValidCtxtPtr v = xmlSchemaNewValidCtxt(E().schema);
  // The same callback takes errors and warnings, so a failure shows both in the order they came.
  xmlSchemaSetValidErrors(v, CollectError, CollectError, nullptr);
  int rc = xmlSchemaValidateDoc(v, doc.get());
  xmlSchemaFreeValidCtxt(v);
  // The return code decides, not the text: 0 is valid, a positive code is a schema error and -1 an
  // internal one. A failure that left no message still yields "invalid", so it cannot pass for the
  // empty string of a valid document. Warnings on a valid document are dropped.
  return rc == 0 ? "" : (schema_errors.empty() ? "invalid" : schema_errors);
}

// Parsed afresh on each call, so a case can patch its copy without touching the next one's.
Json Company() { return Json::parse(korvana::testing::kCompanyRecordJson); }

// The sale that the cases patch. Its one item is worth 2 x 12.90 = 25.80, the amount paid, so
// there is no change to give. A patch that alters the items breaks that balance and has to replace
// or remove "payments" too. TamperedDocumentFailsVerification also relies on the 25.80.
Json Sale() {
  return Json::parse(R"({
    "companyId": "loja1", "documentId": "6f1c2e7a-1b2c-4d5e-8f90-123456789abc",
    "model": "65", "series": 1, "number": 1001,
    "items": [{"gtin": "7891000100103", "description": "Cafe torrado 500g", "ncm": "09012100",
               "cfop": "5102", "quantity": 2, "unitPrice": 12.9, "unit": "UN", "cstIcms": "102"}],
    "payments": [{"method": "01", "value": 25.80}]
  })");
}

// `base` with the keys of `patch`: a null value removes its key.
Json Patched(Json base, const Json& patch) {
  // The merge goes one level deep: a patch for "address" or "developer" replaces the whole object,
  // so it must bring every field the case needs. Erasing a key that is absent does nothing, and an
  // empty patch returns the base unchanged.
  for (auto& [k, v] : patch.items()) {
    if (v.is_null())
      base.erase(k);
    else
      base[k] = v;
  }
  return base;
}

// A final consumer identified by `document`: the callers pass 11 digits for a CPF or 14 for a
// CNPJ. Only city and state vary, which is what makes a sale local or interstate; street, district
// and zipcode stay the same. The nested braces become JSON objects because each inner pair starts
// with a string.
Json Customer(const char* document, const char* city, const char* state) {
  return {{"document", document},
          {"name", "CLIENTE"},
          {"isFinalConsumer", true},
          {"address",
           {{"street", "Av. Paulista"},
            {"number", "1000"},
            {"district", "Bela Vista"},
            {"city", city},
            {"state", state},
            {"zipcode", "01310100"}}}};
}

// One item per code, equal in all but the description and the code, which is stored under the key
// `crt_field`. Every item carries base 10, rate 18 and value 1.80, also for codes that levy no
// ICMS, so the builder has to pick what each group takes. Four codes make a sale of 40.00, no
// longer the 25.80 paid in Sale().
Json Items(const std::string& crt_field, std::initializer_list<const char*> codes) {
  Json items = Json::array();
  int n = 0;
  for (const char* c : codes) {
    items.push_back({{"gtin", "7891000100103"},
                     {"description", "Produto " + std::to_string(++n)},
                     {"ncm", "22021000"},
                     {"quantity", 1},
                     {"unitPrice", 10},
                     {crt_field, c},
                     {"icmsBase", 10},
                     {"icmsRate", 18},
                     {"icmsValue", 1.8}});
  }
  return items;
}

// One row of the table: `name` labels failures, the two patches go over Company() and Sale()
// through Patched, and `legacy_cert` signs with the second certificate instead of the first.
struct Case {
  const char* name;
  Json company_patch;
  Json sale_patch;
  bool legacy_cert = false;
};

// The sales that EverySaleSignsValidatesAndVerifies runs. Each row states only what differs from
// the base company and sale. Rows whose items no longer add up to 25.80 set "payments" to null,
// which removes the key.
std::vector<Case> Cases() {
  const std::string just = "Falha de comunicacao com a SEFAZ no momento da emissao";
  // Each code serves as both PIS and COFINS code of its item. The values agree with base and rate:
  // 1.65% of 10 is 0.165, given as 0.17, and 7.6% of 10 is 0.76.
  Json pis_items = Json::array();
  for (const char* cst : {"01", "04", "49", "99"}) {
    pis_items.push_back({{"description", std::string("Item PIS ") + cst},
                         {"ncm", "22021000"},
                         {"quantity", 1},
                         {"unitPrice", 10},
                         {"cstPis", cst},
                         {"cstCofins", cst},
                         {"pisBase", 10},
                         {"pisRate", 1.65},
                         {"pisValue", 0.17},
                         {"cofinsBase", 10},
                         {"cofinsRate", 7.6},
                         {"cofinsValue", 0.76}});
  }
  // 1.5 x 3.33 is 4.995, right on the half cent. Ten items rounded one by one to 5.00 make 50.00,
  // while the unrounded sum is 49.95, so a total that is not the sum of the rounded items would
  // show.
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) {
    ten.push_back({{"description", "Item " + std::to_string(i)},
                   {"ncm", "22021000"},
                   {"quantity", 1.5},
                   {"unitPrice", 3.33},
                   {"cstIcms", "102"}});
  }
  // Codes, models and payment methods come as text in some rows and as numbers in others ("55" and
  // 55, "17" and 3), since requests may hold either. In the cash row 50 is paid for 25.80, which
  // leaves 24.20 of change. A contingency row needs all three of its keys: ModoDaVenda takes the
  // form from "formaEmissao" and the reason only when "isContingency" is true.
  return {
      {"anonymous NFC-e in homologation", Json::object(), Json::object()},
      {"identified NFC-e with CPF",
       Json::object(),
       {{"customer", Customer("12345678909", "Curitiba", "PR")}},
       true},
      {"NF-e to another state with CNPJ",
       Json::object(),
       {{"model", "55"}, {"customer", Customer("12345678000195", "São Paulo", "SP")}}},
      {"CSOSN 101 102 500 900",
       Json::object(),
       {{"items", Items("cstIcms", {"101", "102", "500", "900"})}, {"payments", nullptr}}},
      {"CST 00 20 40 60 90 (NFC-e)",
       {{"crt", "3"}},
       {{"items", Items("cstIcms", {"00", "20", "40", "60", "90"})}, {"payments", nullptr}}},
      {"CST 000 020 040 051 060 090 (NF-e)",
       {{"crt", "3"}},
       {{"model", 55},
        {"customer", Customer("12345678000195", "Curitiba", "PR")},
        {"items", Items("cstIcms", {"000", "020", "040", "051", "060", "090"})},
        {"payments", nullptr}}},
      {"PIS/COFINS 01 04 49 99", Json::object(), {{"items", pis_items}, {"payments", nullptr}}},
      {"cash with change",
       Json::object(),
       {{"payments", Json::parse(R"([{"method": "01", "value": 50}])")}}},
      {"card",
       Json::object(),
       {{"payments", Json::parse(R"([{"method": 3, "value": 25.80, "brand": 2}])")}}},
      {"PIX with integration data",
       Json::object(),
       {{"payments", Json::parse(R"([{"method": "17", "value": 25.80, "integration": 1,
          "cnpj": "44444444000191", "auth": "E1234567820261220", "brand": "99"}])")}}},
      {"freight with carrier and two volumes",
       Json::object(),
       {{"model", "55"},
        {"customer", Customer("12345678000195", "Curitiba", "PR")},
        {"freight", Json::parse(R"({"modFrete": 0, "carrier": {"name": "TRANSPORTES LTDA",
          "document": "33333333000191", "ie": "9012345678", "address": {"street": "Rod. BR-116",
          "state": "PR", "city": "Curitiba"}}, "volumes": [{"quantity": 2, "species": "CAIXA",
          "netWeight": 10.5, "grossWeight": 11.2}, {"species": "PALETE", "netWeight": 200}]})")}}},
      {"contingency build",
       Json::object(),
       {{"formaEmissao", "9"}, {"isContingency", true}, {"justificativaContingencia", just}}},
      {"technical responsible with CSRT",
       {{"developer",
         {{"cnpj", "22222222000191"},
          {"contato", "Suporte"},
          {"email", "dev@example.com"},
          {"fone", "4133334444"},
          {"idCsrt", 1},
          {"csrt", "G8063VRTNDMO886SFNK5LDUDEI24XJ22YIPO"}}}},
       Json::object()},
      {"item with cClassTrib",
       Json::object(),
       {{"emissionYear", 2026},
        {"items", Json::parse(R"([{"description": "Refrigerante", "ncm": "22021000",
          "quantity": 2, "unitPrice": 12.9, "cClassTrib": "000001", "ibsValue": 0.03,
          "cbsValue": 0.23}])")}}},
      {"IBS/CBS in 2027, the CBS rate given",
       Json::object(),
       {{"emissionYear", 2027},
        {"items", Json::parse(R"([{"description": "Refrigerante", "ncm": "22021000",
          "quantity": 2, "unitPrice": 12.9, "cClassTrib": "000001", "cbsRate": 0.9,
          "ibsCbsBase": 25.8}])")}}},
      {"FCP, FCP ST and retained, relief, CST 51 deferral (NF-e)",
       {{"crt", "3"}},
       {{"model", 55},
        {"customer", Customer("12345678000195", "Curitiba", "PR")},
        {"payments", nullptr},
        {"items", Json::parse(R"([
          {"description": "FCP", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "00", "icmsBase": 10, "icmsRate": 18, "icmsValue": 1.8, "fcpRate": 2},
          {"description": "FCP ST", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "10", "icmsBase": 10, "icmsRate": 18, "icmsValue": 1.8, "fcpRate": 1,
           "icmsStBase": 13, "icmsStRate": 18, "icmsStValue": 0.54, "fcpStRate": 2,
           "cest": "0300700"},
          {"description": "Desonerado", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "20", "icmsBase": 8, "icmsRate": 18, "icmsValue": 1.44,
           "icmsReliefValue": 0.36, "icmsReliefReason": 9, "icmsReliefDeducted": false},
          {"description": "Isento deduzido", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "40", "icmsReliefValue": 1.8, "icmsReliefReason": 7,
           "icmsReliefDeducted": true},
          {"description": "Diferido", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "51", "icmsBase": 10, "icmsRate": 18, "icmsDeferralRate": 33.33,
           "fcpRate": 2},
          {"description": "ST retido", "ncm": "22021000", "quantity": 1, "unitPrice": 10,
           "cstIcms": "60", "icmsStRetBase": 10, "icmsStRetRate": 18, "icmsStRetValue": 0.3,
           "fcpStRetRate": 2, "cest": "0300700"}])")}}},
      {"DIFAL from SP to a consumer in MG",
       {{"crt", "3"},
        {"address", {{"street", "Av. Paulista"}, {"number", "1"}, {"district", "Bela Vista"},
                     {"city", "São Paulo"}, {"state", "SP"}, {"zipcode", "01310100"},
                     {"ibgeCode", "3550308"}}}},
       {{"model", 55},
        {"customer", Customer("12345678909", "Belo Horizonte", "MG")},
        {"payments", nullptr},
        {"items", Json::parse(R"([{"description": "Cafe", "ncm": "09012100", "cfop": "6102",
          "quantity": 2, "unitPrice": 12.9, "cstIcms": "00", "icmsBase": 25.8, "icmsRate": 12,
          "icmsValue": 3.1, "difalDestRate": 18, "difalInterRate": 12, "difalFcpRate": 2}])")}}},
      {"production, ten items",
       {{"idCscProducao", "000002"}},
       {{"environment", 1}, {"items", ten}, {"payments", nullptr}}},
  };
}

// Runs each sale twice, through element trees and through text, and puts both results to the same
// checks. An ASSERT ends the whole test, later sales included, and guards what the following lines
// depend on; an EXPECT lets the other sales run.
TEST(NfeDocumentsTest, EverySaleSignsValidatesAndVerifies) {
  ASSERT_NE(E().schema, nullptr);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Json company = Patched(Company(), c.company_patch);
    Json sale = Patched(Sale(), c.sale_patch);
    // Company and sale are read again and a new builder is made for each pass, so nothing from the
    // tree pass can carry over into the text pass.
    for (const bool with_trees : {true, false}) {
      SCOPED_TRACE(with_trees ? "with trees" : "as text");
      const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
      const registros::CompanyRecord empresa = registros::ler_empresa(company);
      NFeBuilder builder(empresa, pedido, testing::ModoDaVenda(sale));
      // Must come before any XML is generated, as the build takes its emission date from the
      // builder. Only the rows with "emissionYear" are dated here.
      testing::DatarPeloTeste(builder, sale);
      const nfe::AssinaturaA1& signer = c.legacy_cert ? *E().legacy_signer : *E().signer;
      // Compared with both types because a JSON string never equals a JSON number.
      const bool nfce = sale["model"] == "65" || sale["model"] == 65;
      // Derived from "isContingency", whereas the builder's mode comes from "formaEmissao". A row
      // that sets only one of them would fail the tpEmis check below.
      const bool online = !sale.value("isContingency", false);
      const bool prod = sale.value("environment", 2) == 1;
      // The CSC and its id follow the environment, 1 being production and a missing key counting
      // as 2. A company without the chosen key throws here, even for an NF-e, which makes no use
      // of them.
      const std::string id_csc =
          company[prod ? "idCscProducao" : "idCscHomologacao"].get<std::string>();
      const std::string csc = company[prod ? "cscProducao" : "cscHomologacao"].get<std::string>();
      nfe::XmlDoc doc;
      if (with_trees) {  // post-processed, parsed and signed as element trees
        // The reform tags go in before signing because the signature's digest covers infNFe; a
        // later change there would invalidate it.
        doc = nfe::ParseXml(builder.injetar_tags_reforma(builder.gerar_xml_base().xml));
        doc = signer.Assinar(std::move(doc));
        // Comes after signing. The QR code goes into infNFeSupl, outside the signed infNFe, so the
        // signature still holds.
        if (nfce) doc = nfe::AdicionarQrCode(std::move(doc), id_csc, csc, online, E().ws);
      } else {  // as the emission flow does it: written once, signed as written
        // Here the text itself is signed and completed, and it is parsed only afterwards, for the
        // checks.
        std::string text = signer.AssinarTexto(builder.gerar_xml_final().xml);
        if (nfce) text = nfe::AdicionarQrCodeTexto(std::move(text), id_csc, csc, online, E().ws);
        doc = nfe::ParseXml(text);
      }
      ASSERT_EQ(nfe::TextAt(doc.root(), "//nfe:ide/nfe:mod"), nfce ? "65" : "55");
      ASSERT_EQ(nfe::TextAt(doc.root(), "//nfe:ide/nfe:tpEmis"), online ? "1" : "9");
      if (nfce) {
        ASSERT_NE(nfe::FindFirst(doc, "//nfe:infNFeSupl/nfe:qrCode"), nullptr);
      }
      EXPECT_EQ(Validate(doc), "");

      std::string id = nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id").value_or("");
      // "NFe" plus the 44 digits of the access key. The indexing below needs the full length,
      // hence an ASSERT.
      ASSERT_EQ(id.size(), 47u);
      std::string key = id.substr(3);
      int sum = 0, w = 2;  // the check digit, recomputed here
      // Modulo 11 over the first 43 digits, from right to left, with weights 2 to 9 that start
      // again at 2. Position 43 holds the check digit itself and stays out of the sum.
      for (int i = 42; i >= 0; --i) {
        sum += (key[static_cast<size_t>(i)] - '0') * w;
        w = w == 9 ? 2 : w + 1;
      }
      // A remainder of 4 gives 11 - 4 = 7. Remainders 0 and 1 would give 11 and 10, which are not
      // single digits, so both become 0.
      int dv = sum % 11 < 2 ? 0 : 11 - sum % 11;
      EXPECT_EQ(key[43] - '0', dv);
      EXPECT_EQ(nfe::TextAt(doc.root(), "//nfe:ide/nfe:cDV"), std::to_string(dv));
      // The emission type follows 34 digits: state 2, year and month 4, CNPJ 14, model 2, series 3
      // and number 9. It must agree with tpEmis.
      EXPECT_EQ(key.substr(34, 1), online ? "1" : "9");

      std::string file = E().dir / ("nfe-" + key + ".xml");
      // The check reads the document back from disk, so it also covers what the serializer does to
      // a signed tree.
      kt::WriteFile(file, nfe::SerializeXml(doc));
      const std::string& pem = c.legacy_cert ? E().legacy.cert_pem_path : E().modern.cert_pem_path;
      // With no DTD, xmlsec1 cannot know that Id on infNFe is an identifier, and the signature's
      // reference to it would not resolve without --id-attr. The trusted certificate has to be the
      // one that signed, hence the choice of `pem`.
      auto r = kt::RunCommand(
          {"xmlsec1", "--verify", "--id-attr:Id", "infNFe", "--trusted-pem", pem, file});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      if (!online) {
        EXPECT_NE(nfe::FindFirst(doc, "//nfe:ide/nfe:dhCont"), nullptr);
      }
    }
  }
}

// The counterpart of the test above: the same command that accepts untouched documents must refuse
// one whose value changed after signing.
TEST(NfeDocumentsTest, TamperedDocumentFailsVerification) {
  const registros::CompanyRecord company = registros::ler_empresa(Company());
  const Json sale = Sale();
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
  NFeBuilder builder(company, pedido, testing::ModoDaVenda(sale));
  nfe::XmlDoc doc = nfe::ParseXml(builder.injetar_tags_reforma(builder.gerar_xml_base().xml));
  doc = E().signer->Assinar(std::move(doc));
  std::string text = nfe::SerializeXml(doc);
  // 2 x 12.90 as the builder writes it. The ASSERT makes sure there is something to alter.
  size_t at = text.find("<vProd>25.80</vProd>");
  ASSERT_NE(at, std::string::npos);
  // 20 is the length of the text found. The result is still well-formed XML, so the refusal comes
  // from the digest and not from a parse error.
  text.replace(at, 20, "<vProd>2.58</vProd>");
  std::string file = E().dir / "tampered.xml";
  kt::WriteFile(file, text);
  auto r = kt::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", "infNFe", "--trusted-pem",
                           E().modern.cert_pem_path, file});
  EXPECT_NE(r.exit_code, 0);
}

}  // namespace
}  // namespace korvana::builders

namespace korvana::builders {
namespace {

// The bytes the signer digests are the serializer's own: they must be, to
// the byte, libxml2's canonical form of the same infNFe, whatever the text.
TEST(NfeDocumentsTest, WrittenInfNFeIsItsCanonicalForm) {
  // Markup characters, both kinds of quote, a carriage return, a tab, a line feed and UTF-8
  // characters of two and three bytes. Canonical XML escapes ampersands, angle brackets and
  // carriage returns in element text but leaves quotes as they are, so an over-eager writer fails
  // as surely as a careless one.
  const std::string awkward = "A & B <c> \"d\" 'e' x\ry\tz\nw P\xc3\xa3o \xe2\x80\x94 \xe6\x97\xa5";
  Json odd_items = Json::array();
  // Among these are two control characters that XML 1.0 does not admit, and text that already
  // looks escaped, whose ampersand must be escaped once more.
  for (const char* d : {"Caf\xc3\xa9 & leite <500g>", "aspas \"duplas\" e 'simples'",
                        "fim de linha\r\nseguinte", "controle\x0b\x1b fora", "]]> e &amp;"}) {
    odd_items.push_back({{"description", d},
                         {"ncm", "22021000"},
                         {"quantity", 1},
                         {"unitPrice", 10},
                         {"cstIcms", "102"}});
  }
  Json customer = Customer("12345678909", "Curitiba", "PR");
  customer["name"] = awkward;
  customer["address"]["street"] = "Rua \"A\" & <B>";
  const std::string just = "Falha & <rede> \"SEFAZ\" fora do ar\r\n desde as 10h";
  const struct {
    const char* name;
    Json company_patch;
    Json sale_patch;
  } cases[] = {
      {"odd descriptions", Json::object(), {{"items", odd_items}, {"payments", nullptr}}},
      {"odd customer on an NFC-e", Json::object(), {{"customer", customer}}},
      {"odd customer on an NF-e", Json::object(), {{"model", "55"}, {"customer", customer}}},
      {"odd nature and contingency justification",
       Json::object(),
       {{"naturezaOperacao", awkward},
        {"formaEmissao", "9"},
        {"isContingency", true},
        {"justificativaContingencia", just}}},
      {"odd technical responsible, no optional values",
       {{"developer", {{"cnpj", "22222222000191"}, {"contato", "Jo\xc3\xa3o & <Filhos>"},
                       {"email", "a&b@example.com"}, {"fone", "4133334444"}}}},
       Json::object()},
      {"no technical responsible", {{"developer", Json::object()}}, Json::object()},
      {"odd carrier on an NF-e",
       Json::object(),
       {{"model", "55"},
        {"customer", Customer("12345678000195", "Curitiba", "PR")},
        {"freight", Json::parse(R"({"modFrete": 0, "carrier": {"name": "A & B <Transportes>",
          "document": "33333333000191", "address": {"street": "Rod. \"BR\"-116",
          "state": "PR", "city": "Curitiba"}}, "volumes": [{"species": "<CAIXA>"}]})")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json company = Patched(Company(), c.company_patch);
    Json sale = Patched(Sale(), c.sale_patch);
    const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
    const registros::CompanyRecord empresa = registros::ler_empresa(company);
    NFeBuilder builder(empresa, pedido, testing::ModoDaVenda(sale));
    // Both outputs are compared: the base, before the reform tags, and the final text, which the
    // emission flow signs as written.
    for (const std::string& text : {builder.gerar_xml_base().xml, builder.gerar_xml_final().xml}) {
      // The trailing space keeps the search from stopping at infNFeSupl.
      const size_t begin = text.find("<infNFe ");
      const size_t end = text.find("</infNFe>");
      ASSERT_NE(begin, std::string::npos);
      ASSERT_NE(end, std::string::npos);
      // 9 is the length of the closing tag, which belongs to the signed element.
      const std::string written = text.substr(begin, end + 9 - begin);
      nfe::XmlDoc doc = nfe::ParseXml(text);
      // Canonical form puts the namespace in scope on the element itself and sorts its attributes,
      // so the written infNFe has to carry its own namespace declaration and keep that order.
      EXPECT_EQ(written, nfe::CanonicalXml(nfe::FindFirst(doc, "//nfe:infNFe")));
      // Canonical XML has no self-closing tags; an empty element is written as a start and an end
      // tag.
      EXPECT_EQ(text.find("/>"), std::string::npos);
      EXPECT_EQ(text.find('\x0b'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korvana::builders
