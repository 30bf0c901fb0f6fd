// The fixture of the fake SEFAZ's rule tests: one fake process with the
// company's CSC registered, the agent's own builder, signer and SEFAZ client,
// and helpers that change a document by XPath and make its key agree again.
//
// The fixture's members live for the whole suite (SetUpTestSuite to
// TearDownTestSuite); one test thread.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TEST_FIXTURE_H_
#define KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

namespace korvana::testing::fake_rules {

using Json = korvana::Json;
using Mutacao = std::function<void(nfe::XmlDoc&)>;

// Registered with the fake in SetUpTestSuite and the default `csc` of Document, so an NFC-e built
// with the defaults carries a QR code made with a code the fake knows.
inline const std::string kCsc = "CSC-DE-TESTE-HOMOLOGACAO";

// Throws with the XPath in the text when nothing matches. Get, Set and Rekey go through it, so a
// mistyped path ends the test with a message instead of a null dereference.
inline xmlNodePtr No(nfe::XmlDoc& doc, const std::string& xpath) {
  xmlNodePtr n = nfe::FindFirst(doc, xpath);
  if (!n) throw std::runtime_error("no " + xpath);
  return n;
}
inline std::string Get(nfe::XmlDoc& doc, const std::string& xpath) {
  return nfe::NodeText(No(doc, xpath));
}
// The old content is cleared first because xmlNodeAddContent appends. It changes the tree only: on
// a signed document, new text inside the signed part no longer matches the signature.
inline void Set(nfe::XmlDoc& doc, const std::string& xpath, const std::string& text) {
  xmlNodePtr n = No(doc, xpath);
  xmlNodeSetContent(n, nullptr);
  xmlNodeAddContent(n, BAD_CAST text.c_str());  // taken literally, "&" included
}

// Modulo 11 with weights 2 to 9 from the right, then 2 again. Remainders 0 and 1 give '0', so the
// result is one digit. For "43": 3*2 + 4*3 = 18, 18 % 11 = 7, 11 - 7 = '4'.
inline char CheckDigit(const std::string& first43) {
  int sum = 0, weight = 2;
  for (size_t i = first43.size(); i-- > 0; weight = weight == 9 ? 2 : weight + 1)
    sum += (first43[i] - '0') * weight;
  return static_cast<char>('0' + (sum % 11 < 2 ? 0 : 11 - sum % 11));
}

// `s` must have at most `n` characters, since the subtraction is unsigned. Pad("7", 3) gives
// "007".
inline std::string Pad(const std::string& s, size_t n) {
  return std::string(n - s.size(), '0') + s;
}

// Id and cDV made to agree again with the ide fields (after a change to one).
inline void Rekey(nfe::XmlDoc& doc) {
  // From "2026-03-05T..." the key takes "26" and "03", at offsets 2 and 5.
  const std::string dh = Get(doc, "//nfe:ide/nfe:dhEmi");
  // The parts must add up to 43 digits: 2 + 4 + 14 + 2 + 3 + 9 + 1 + 8. Only serie and nNF are
  // padded here; the others have to hold their full width already.
  std::string key = Get(doc, "//nfe:ide/nfe:cUF") + dh.substr(2, 2) + dh.substr(5, 2) +
                    Get(doc, "//nfe:emit/nfe:CNPJ") + Get(doc, "//nfe:ide/nfe:mod") +
                    Pad(Get(doc, "//nfe:ide/nfe:serie"), 3) +
                    Pad(Get(doc, "//nfe:ide/nfe:nNF"), 9) + Get(doc, "//nfe:ide/nfe:tpEmis") +
                    Get(doc, "//nfe:ide/nfe:cNF");
  key += CheckDigit(key);
  xmlSetProp(No(doc, "//nfe:infNFe"), BAD_CAST "Id", BAD_CAST("NFe" + key).c_str());
  // Position 43 is the 44th character, the check digit just appended.
  Set(doc, "//nfe:ide/nfe:cDV", key.substr(43));
}

// The shift is done by hand and the result read as UTC, so the machine's own time zone has no
// effect. Dh(0) gives "1969-12-31T21:00:00-03:00".
inline std::string Dh(std::time_t t) {
  t -= 3 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S-03:00", &tm);
  return b;
}

// `change` gets the current QR text and returns the new one. Document adds the QR code after
// `antes`, so this belongs in `depois`; without a qrCode element it throws.
inline void SetQr(nfe::XmlDoc& doc, const std::function<std::string(std::string)>& change) {
  Set(doc, "//nfe:qrCode", change(Get(doc, "//nfe:qrCode")));
}

// A test usually goes Sale, Document, Send: JSON of a sale, signed XML, then the fake's verdict.
// The members are static, so whatever one test leaves in the fake process is there for the next.
class FakeSefazRulesTest : public ::testing::Test {
 protected:
  // The order matters: the fake is started with the certificate's path, the table is loaded from
  // the file the running fake writes, and the client needs both the table and the fake's trust
  // directory.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    a1_ = new TestCertificate(MakeTestCertificate(dir_->path(), false, "1234"));
    sefaz_ = new FakeSefaz(*dir_ / "sefaz", {.client_certs = {a1_->cert_pem_path}});
    sefaz_->RegisterCsc(kCnpj, "2", "000001", kCsc);
    table_ =
        new nfe::WebServices(nfe::WebServices::Load(sefaz_->WriteWebServices(*dir_ / "ws.tsv")));
    signer_ = new nfe::AssinaturaA1(a1_->pfx_path, "1234");
    client_ =
        new nfe::ComunicacaoSefaz("PR", a1_->pfx_path, "1234", true, *table_, sefaz_->trust_dir());
  }
  // Reverse order of creation, so nothing is deleted while an object made from it still exists.
  static void TearDownTestSuite() {
    delete client_;
    delete signer_;
    delete table_;
    delete sefaz_;
    delete a1_;
    delete dir_;
  }

  // A sale of two items paid exactly; NF-e (55) with a recipient in PR.
  static Json Sale(int number, const std::string& model = "65") {
    // 2 * 4.50 + 3.25 = 12.25, the one payment. A test that changes a price or quantity has to
    // change the payment too, or the payment rules may answer first.
    Json sale = Json::parse(R"({"series": 1, "environment": 2, "payments": [
      {"method": "01", "value": 12.25}], "items": [
      {"description": "Refrigerante lata", "ncm": "22021000", "quantity": 2, "unitPrice": 4.5,
       "cstIcms": "102", "cstPis": "49", "cstCofins": "49"},
      {"description": "Pao de queijo", "ncm": "19059090", "quantity": 1, "unitPrice": 3.25,
       "cstIcms": "102", "cstPis": "49", "cstCofins": "49"}]})");
    sale["number"] = number;
    sale["model"] = model;
    sale["documentId"] = "regra-" + std::to_string(number);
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
    // Changes made here are covered by the signature, so the document reaches the rules with a
    // valid one. If they touch a field of the key, Rekey has to follow.
    if (antes) antes(doc);
    doc = signer_->Assinar(std::move(doc));
    if (sale["model"] == "65")
      doc = nfe::AdicionarQrCode(std::move(doc), id_csc, csc, !sale.value("isContingency", false),
                                 *table_);
    // Runs on the finished document, so a change inside the signed infNFe breaks the signature.
    // The QR code lies outside it and can be changed freely.
    if (depois) depois(doc);
    return doc;
  }

  // The status the fake gives the document (0: authorized), and its reason.
  static std::pair<int, std::string> Send(const nfe::XmlDoc& doc, const std::string& model) {
    nfe::ResultadoAutorizacao r = client_->Autorizar(model == "55" ? "nfe" : "nfce", doc);
    // Looks below protNFe, so it gives the reason for the document and not the one for the batch.
    // Without a protNFe the reason is "".
    auto motivo = nfe::TextAt(nfe::ParseXml(r.resposta.body).root(), "//nfe:protNFe//nfe:xMotivo");
    return {r.codigo, motivo.value_or("")};
  }

  // Static like the fake process, so an increment in one test holds for the next instead of
  // starting again at 100.
  static inline int next_number_ = 100;
  static inline TempDir* dir_;
  static inline TestCertificate* a1_;
  static inline FakeSefaz* sefaz_;
  static inline nfe::WebServices* table_;
  static inline nfe::AssinaturaA1* signer_;
  static inline nfe::ComunicacaoSefaz* client_;
};

}  // namespace korvana::testing::fake_rules

#endif  // KORVANA_TESTS_FAKE_SEFAZ_REGRAS_TEST_FIXTURE_H_
