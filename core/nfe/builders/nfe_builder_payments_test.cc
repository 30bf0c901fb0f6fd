// The builder's transport, payments and technical responsible (with the
// CSRT hash and SerializacaoComResponsavelTecnico's writer).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "core/nfe/builders/serializacao_responsavel_tecnico.h"
#include "toolkit/base64.h"
#include "toolkit/xml.h"

namespace korvana::builders {

// The builder's steps, reached one by one.
class NFeBuilderTestPeer {
 public:
  // Keeps only a reference, so the builder must outlive the peer. The steps are not reordered or
  // checked here: the caller runs them in the order the builder needs.
  explicit NFeBuilderTestPeer(const NFeBuilder& builder) : builder_(builder) {}
  std::shared_ptr<nfe::NotaFiscal> montar_dados_basicos() const {
    return builder_.montar_dados_basicos();
  }
  void adicionar_emitente(nfe::NotaFiscal& nota) const { builder_.adicionar_emitente(nota); }
  nfe::Decimal adicionar_itens(nfe::NotaFiscal& nota) const {
    return builder_.adicionar_itens(nota);
  }
  void adicionar_pagamentos(nfe::NotaFiscal& nota, const nfe::Decimal& total) const {
    builder_.adicionar_pagamentos(nota, total);
  }

 private:
  const NFeBuilder& builder_;
};

namespace {

using namespace korvana::builders::testing;

// Checks which requests lead to a carrier and volumes in the XML. Each case runs through the whole
// build and is judged by element counts; the one case that writes volumes is also compared text by
// text.
TEST(TransportTest, ModalityCarrierAndVolumes) {
  const Json carrier = {
      {"name", "TRANSPORTES LTDA"},
      {"document", "33333333000191"},
      {"ie", "1234567890"},
      {"address", {{"street", "Rod. BR-116, km 1"}, {"state", "PR"}, {"city", "Curitiba"}}}};
  // The first volume gives one weight as a number and the other as a string, and both must come
  // out with three places. The second has neither weight nor quantity, to show the defaults: a
  // quantity of 1 and no weight elements.
  const Json volumes = Json::parse(R"([{"quantity": 2, "species": "CAIXA", "netWeight": 10.5,
      "grossWeight": "11.25"}, {"species": "PALETE"}])");
  // The cases cross the two conditions for a carrier: a modality other than 9, and carrier data in
  // the request. Only the last meets both, so only it expects a carrier and two volumes.
  struct Case {
    const char* name;
    Json freight;
    const char* modFrete;
    size_t carriers, vols;
  } cases[] = {
      {"no freight", nullptr, "9", 0, 0},
      {"9 with carrier", {{"modFrete", 9}, {"carrier", carrier}, {"volumes", volumes}}, "9", 0, 0},
      {"0 without carrier", {{"modFrete", 0}, {"volumes", volumes}}, "0", 0, 0},
      {"0 with carrier", {{"modFrete", 0}, {"carrier", carrier}, {"volumes", volumes}}, "0", 1, 2},
  };
  for (const auto& c : cases) {
    Json req = Request();
    req["model"] = "55";
    req["customer"] = {{"document", "12345678000195"},
                       {"address", {{"city", "Curitiba"}, {"state", "PR"}}}};
    // For the null case the key is not set at all, which must give modality 9 just as an explicit
    // 9 does.
    if (!c.freight.is_null()) req["freight"] = c.freight;
    Built b = Build(Company(), req);
    EXPECT_EQ(b.T("//nfe:transp/nfe:modFrete"), c.modFrete) << c.name;
    EXPECT_EQ(b.Count("//nfe:transporta"), c.carriers) << c.name;
    EXPECT_EQ(b.Count("//nfe:vol"), c.vols) << c.name;
    // Only the full case has two volumes, so the XPaths that index vol[1] and vol[2] are read only
    // where those elements exist.
    if (c.vols == 2) {
      b.ExpectTexts({
          {"//nfe:transporta/nfe:CNPJ", "33333333000191"},
          {"//nfe:transporta/nfe:xEnder", "Rod. BR-116, km 1"},
          {"//nfe:vol[1]/nfe:qVol", "2"},
          {"//nfe:vol[1]/nfe:pesoL", "10.500"},
          {"//nfe:vol[1]/nfe:pesoB", "11.250"},
          {"//nfe:vol[2]/nfe:qVol", "1"},
          {"//nfe:vol[2]/nfe:esp", "PALETE"},
      });
      // A missing weight must leave the element out; a written 0.000 would state a weight the
      // request never gave.
      EXPECT_EQ(b.Count("//nfe:vol[2]/nfe:pesoL"), 0u);
    }
  }
  // An 11-digit carrier document is handed over as a CNPJ; the layout can
  // only carry 11 digits as a CPF, so that is how it is written.
  Json req = Request();
  // This carrier has no state registration either, so the IE element must be missing rather than
  // empty.
  req["freight"] = {{"modFrete", 1}, {"carrier", {{"name", "JOAO"}, {"document", "12345678909"}}}};
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:transporta/nfe:CPF"), "12345678909");
  EXPECT_EQ(b.Count("//nfe:transporta/nfe:IE"), 0u);
}

// Checks that the payments, the remainder entry and the change always balance the rounded note
// total. The table covers no payment, exact, short and excess payment, with totals whose unrounded
// product has more than two places.
TEST(PaymentsTest, EntriesRemainderAndChange) {
  struct Case {
    const char* name;
    // Several cases sell 1.50 at 6.67, which is 10.005 and is written as 10.01. Paying 10.00 is
    // then one cent short and gives a second entry of 0.01; 10.01 is exact; 10.02 gives 0.01 of
    // change. Taking the unrounded 10.005 as the total would leave fractions of a cent in each of
    // them.
    Json items;  // null: the default 15.00 sale
    Json payments;
    // Listed in document order, with the request's payments first and the remainder, if there is
    // one, last. An entry without a method expects "01".
    std::vector<std::string> entries;  // "tPag vPag"
    const char* vTroco;
  } cases[] = {
      {"no payments", nullptr, nullptr, {"99 15.00"}, "0.00"},
      {"cash with change",
       Json::parse(R"([{"quantity": 1, "unitPrice": 42.30}])"),
       Json::parse(R"([{"method": "01", "value": 50.00}])"),
       {"01 50.00"},
       "7.70"},
      {"exact in two",
       nullptr,
       Json::parse(R"([{"method": 1, "value": 10}, {"method": "17", "value": "5.00"}])"),
       {"01 10.00", "17 5.00"},
       "0.00"},
      {"short by a fraction",
       Json::parse(R"([{"quantity": 1.50, "unitPrice": 6.67}])"),
       Json::parse(R"([{"value": 10.00}])"),
       {"01 10.00", "99 0.01"},
       "0.00"},
      {"exactly the rounded vProd",  // 1.50 x 6.67 = 10.005, written 10.01
       Json::parse(R"([{"quantity": 1.50, "unitPrice": 6.67}])"),
       Json::parse(R"([{"value": 10.01}])"),
       {"01 10.01"},
       "0.00"},
      {"over by one cent",
       Json::parse(R"([{"quantity": 1.50, "unitPrice": 6.67}])"),
       Json::parse(R"([{"value": 10.02}])"),
       {"01 10.02"},
       "0.01"},
      {"weighed goods paid exactly",
       Json::parse(R"([{"quantity": 1.2345, "unitPrice": 39.9012345678},
                      {"quantity": 0.755, "unitPrice": 12.99}])"),
       Json::parse(R"([{"method": "03", "value": 30.00}, {"value": 29.07}])"),
       {"03 30.00", "01 29.07"},
       "0.00"},  // 49.26 + 9.81
  };
  for (const auto& c : cases) {
    Json req = Request();
    if (!c.items.is_null()) req["items"] = c.items;
    // A null here means the key is removed from the request, so the case tests a sale with no
    // payments key rather than one with a null value.
    if (c.payments.is_null())
      req.erase("payments");
    else
      req["payments"] = c.payments;
    Built b = Build(Company(), req);
    std::vector<std::string> got;
    // Gathers every detPag as "tPag vPag", so one comparison covers the number of entries, their
    // order and their texts.
    for (xmlNodePtr p : nfe::FindAll(b.doc.root(), "//nfe:detPag")) {
      got.push_back(nfe::TextAt(p, "nfe:tPag").value_or("") + " " +
                    nfe::TextAt(p, "nfe:vPag").value_or(""));
    }
    EXPECT_EQ(got, c.entries) << c.name;
    EXPECT_EQ(b.T("//nfe:vTroco"), c.vTroco) << c.name;
    // In this table a last entry starting with 99 is the remainder entry, so it must carry the
    // fixed description.
    if (c.entries.back().rfind("99", 0) == 0) {
      EXPECT_EQ(b.T("//nfe:detPag[last()]/nfe:xPag"), "Pagamento futuro") << c.name;
    }
  }
  // Payments minus change equal vNF to the cent, with the note total the
  // document writes: vProd rounded per item.
  Json req = Request();
  // Repeats the one-cent excess through the builder's own steps, without the XML: the total is
  // 10.01, the payment 10.02 and the change 0.01.
  req["items"] = Json::parse(R"([{"quantity": 1.50, "unitPrice": 6.67}])");
  req["payments"] = Json::parse(R"([{"value": 10.02}])");
  const registros::CompanyRecord company = registros::ler_empresa(Company());  // kept by reference
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(req);
  NFeBuilder builder(company, pedido);
  const NFeBuilderTestPeer steps(builder);
  // The steps run in build order: the basic data creates the note, the issuer and the items fill
  // it, and the total that adicionar_itens returns is what adicionar_pagamentos subtracts from.
  auto nota = steps.montar_dados_basicos();
  steps.adicionar_emitente(*nota);
  const nfe::Decimal total = steps.adicionar_itens(*nota);
  // The returned total is already rounded to cents; an unrounded 10.005 would make the change
  // 0.015 before rounding.
  EXPECT_EQ(total.ToString(), "10.01");
  steps.adicionar_pagamentos(*nota, total);
  EXPECT_EQ(nota->troco().ToString(), "0.01");
}

// Checks which payments get a card group and what it holds. Missing integration falls back to "2"
// and a missing brand to "99", one-digit brands are padded, and the acquirer's CNPJ and the
// authorization code appear only for integration "1".
TEST(PaymentsTest, CardData) {
  struct Case {
    Json payment;
    const char* tpIntegra;  // "" when no card group
    const char* tBand;
    const char* cnpj;  // "" when absent, as each of the next three
    const char* cAut;
    // The defaults let the cases without a receiver or terminal leave out the last two values.
    const char* receiver = "";
    const char* terminal = "";
  } cases[] = {
      {{{"method", 3}, {"value", 15}}, "2", "99", "", ""},
      {{{"method", "04"}, {"value", 15}, {"brand", "1"}}, "2", "01", "", ""},
      {{{"method", "17"},
        {"value", 15},
        {"integration", 1},
        {"cnpj", "44444444000191"},
        {"auth", "AUT123"}},
       "1",
       "99",
       "44444444000191",
       "AUT123"},
      // The authorization code stays without the acquirer's CNPJ.
      {{{"method", "03"}, {"value", 15}, {"integration", "1"}, {"auth", "AUT123"}},
       "1",
       "99",
       "",
       "AUT123"},
      // A non-integrated payment has no authorization data.
      {{{"method", "03"}, {"value", 15}, {"integration", "2"}, {"auth", "AUT123"}},
       "2",
       "99",
       "",
       ""},
      {{{"method", "01"}, {"value", 15}, {"integration", 1}, {"cnpj", "44444444000191"}},
       "",
       "",
       "",
       ""},
      // The card object takes the place of the flat keys, with the receiver.
      {{{"method", "04"},
        {"value", 15},
        {"integration", 2},
        {"brand", 3},
        {"card",
         {{"integrationType", 1},
          {"cnpj", "11222333000181"},
          {"brand", "02"},
          {"authorization", " 987654 "},
          {"receiverCnpj", "44444444000191"},
          {"terminalId", "POS-07"}}}},
       "1",
       "02",
       "11222333000181",
       "987654",
       "44444444000191",
       "POS-07"},
      {{{"method", "17"}, {"value", 15}, {"card", {{"terminalId", "QR-1"}}}},
       "2",
       "99",
       "",
       "",
       "",
       "QR-1"},
  };
  // The cases have no names, so the payment's JSON is put into the trace to tell which one failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payment.dump());
    Json req = Request();
    // Every case pays 15, the total of the default sale, so no remainder entry joins the payment
    // under test and the card XPaths can match one group only.
    req["payments"] = Json::array({c.payment});
    Built b = Build(Company(), req);
    // Method "01" must have no card group at all, even though its payment gives an integration
    // type and a CNPJ. The remaining checks read inside the group, so they are skipped.
    if (!*c.tpIntegra) {
      EXPECT_EQ(b.Count("//nfe:card"), 0u);
      continue;
    }
    // Turns an absent element into "", the value the table uses for absence. It cannot tell an
    // absent element from an empty one.
    const auto opcional = [&b](const char* xpath) {
      return b.Count(xpath) ? b.T(xpath) : std::string();
    };
    EXPECT_EQ(b.T("//nfe:card/nfe:tpIntegra"), c.tpIntegra);
    EXPECT_EQ(b.T("//nfe:card/nfe:tBand"), c.tBand);
    EXPECT_EQ(opcional("//nfe:card/nfe:CNPJ"), c.cnpj);
    EXPECT_EQ(opcional("//nfe:card/nfe:cAut"), c.cAut);
    EXPECT_EQ(opcional("//nfe:card/nfe:CNPJReceb"), c.receiver);
    EXPECT_EQ(opcional("//nfe:card/nfe:idTermPag"), c.terminal);
  }
}

// Checks that a description reaches xPag trimmed and on one line, that a payment without one has
// no xPag, and that the remainder entry's text is not affected by the others.
TEST(PaymentsTest, DescriptionOfThePaymentMethod) {
  // xPag is written as described, after tPag; the remainder keeps its own.
  Json req = Request();
  // The payments add up to 12.00 of the 15.00 sale, so a third entry of 3.00 is expected. In the
  // description the outer spaces go and the line break becomes a space; next to the space already
  // there, that leaves two between the words.
  req["payments"] = {{{"method", "99"}, {"value", 10}, {"description", "  Vale-troca\n da loja "}},
                     {{"method", "01"}, {"value", 2}}};
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:detPag[1]/nfe:xPag"), "Vale-troca  da loja");
  EXPECT_EQ(b.Count("//nfe:detPag[2]/nfe:xPag"), 0u);
  EXPECT_EQ(b.T("//nfe:detPag[3]/nfe:tPag"), "99");
  EXPECT_EQ(b.T("//nfe:detPag[3]/nfe:xPag"), "Pagamento futuro");
  EXPECT_EQ(b.T("//nfe:detPag[3]/nfe:vPag"), "3.00");
}

// Recomputes the hash from the built document and then removes the inputs one at a time, to show
// that the id can stand alone while the hash needs both.
TEST(TechnicalResponsibleTest, CsrtHashAndIdentifier) {
  Json company = Company();
  company["developer"]["idCsrt"] = 1;
  company["developer"]["csrt"] = "G8063VRTNDMO886SFNK5LDUDEI24XJ22YIPO";
  Built b = Build(company, Request());
  // The Id attribute is "NFe" followed by the access key, so dropping three characters gives the
  // key that the builder hashes.
  std::string key = nfe::Attribute(nfe::FindFirst(b.doc, "//nfe:infNFe"), "Id")->substr(3);
  std::string input = company["developer"]["csrt"].get<std::string>() + key;
  // SHA-1 gives 20 bytes, the exact size of this buffer; a longer digest would not fit.
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  std::string expected = nfe::Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:hashCSRT"), expected);
  // 20 bytes fill seven Base64 groups of four characters, padding included, hence 28.
  EXPECT_EQ(expected.size(), 28u);
  // The id was given as the number 1 and is written with two digits.
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:idCSRT"), "01");
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:CNPJ"), "22222222000191");
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:fone"), "4133334444");
  // A contingency build hashes its own key.
  Built c = Build(company, Request(),
                  {registros::FormaEmissao::kContingenciaOfflineNfce,
                   "Falha de comunicacao com a SEFAZ no momento da emissao"});
  // The emission type is part of the access key, so the contingency document has another key and
  // its hash must differ.
  EXPECT_NE(c.T("//nfe:infRespTec/nfe:hashCSRT"), expected);

  // With the secret gone, the id is still written but the hash is not.
  company["developer"].erase("csrt");
  b = Build(company, Request());
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:idCSRT"), "01");
  EXPECT_EQ(b.Count("//nfe:infRespTec/nfe:hashCSRT"), 0u);
  // The reverse case: a secret without an id produces neither element, so nothing in the XML hints
  // that a secret was configured.
  company["developer"].erase("idCsrt");
  company["developer"]["csrt"] = "X";
  b = Build(company, Request());
  EXPECT_EQ(b.Count("//nfe:infRespTec/nfe:idCSRT"), 0u);
  EXPECT_EQ(b.Count("//nfe:infRespTec/nfe:hashCSRT"), 0u);
  // Without developer data the block would be incomplete and is left out.
  company.erase("developer");
  b = Build(company, Request());
  EXPECT_EQ(b.Count("//nfe:infRespTec"), 0u);
}

// Calls the writer directly, without a build. By default it returns indented text; with false as
// the last argument it returns an XML document, here also under another element name. The variant
// is read with std::get, which throws if the other form comes back.
TEST(TechnicalResponsibleTest, WriterGivesTextOrElement) {
  // The empty email is deliberate: the element must still be written, empty. The id "7" must come
  // out as "07".
  nfe::ResponsavelTecnico r{"22222222000191", "Suporte", "", "4133334444", "7", "abc="};
  FonteMemoria fonte(std::make_shared<nfe::Entidade>());
  SerializacaoComResponsavelTecnico s(fonte, true, std::nullopt, tabela_municipios());
  auto text = std::get<std::string>(s.SerializarResponsavelTecnico(r));
  EXPECT_EQ(text,
            "<infRespTec>\n  <CNPJ>22222222000191</CNPJ>\n  <xContato>Suporte</xContato>\n"
            "  <email></email>\n  <fone>4133334444</fone>\n  <idCSRT>07</idCSRT>\n"
            "  <hashCSRT>abc=</hashCSRT>\n</infRespTec>");
  // An empty id and an absent hash must both drop their elements, unlike the empty email, which
  // stays.
  r.idCSRT = "";
  r.hashCSRT.reset();
  auto element = std::get<nfe::XmlDoc>(s.SerializarResponsavelTecnico(r, "respTec", false));
  EXPECT_EQ(nfe::SerializeXml(element),
            "<respTec><CNPJ>22222222000191</CNPJ><xContato>Suporte</xContato><email></email>"
            "<fone>4133334444</fone></respTec>");
}

}  // namespace
}  // namespace korvana::builders
