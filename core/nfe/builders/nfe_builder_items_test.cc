// The builder's items: the ICMS, PIS and COFINS groups by regime and code,
// the product values, the totals map and the tax-reform group.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "core/nfe/builders/rateio.h"

namespace korvana::builders {
namespace {

using namespace korvana::builders::testing;

// Drives the builder end to end: the tests take the JSON of Company() and Request(), change the
// keys under study, build the note and read the XML back by path. The same Built result also
// carries the totals map and the warnings, so a test can compare what the note writes with what
// the answer reports. Tables of cases cover the choice of group and code, and single examples
// cover amounts that must add up. Two tests also construct NFeBuilder directly, and one calls
// ratear without a note. Bad input is checked through ErrorOf, by a part of the message.
TEST(ItemsTest, IcmsGroupByRegimeAndCode) {
  // Under CRT 1 the sent code must be a known CSOSN, so the CST 00 is replaced by the company's
  // csosn or by 103. Under the other regimes a three-digit code loses its first digit, as 060
  // becomes 60, and an absent one falls back to the company's cst or to 00. Several codes share a
  // group: 103 and 400 are written in ICMSSN102, 41 in ICMS40.
  struct Case {
    const char* crt;
    Json cstIcms;  // null: absent
    Json defaults;
    const char* group;
    const char* code;
    const char* vICMS;  // in the group, or "-" when the group has none
  } cases[] = {
      {"1", "102", Json::object(), "ICMSSN102", "102", "-"},
      {"1", "00", Json::object(), "ICMSSN102", "103", "-"},
      {"1", "00", {{"csosn", "500"}}, "ICMSSN500", "500", "-"},
      {"1", "101", Json::object(), "ICMSSN101", "101", "-"},
      {"1", "900", Json::object(), "ICMSSN900", "900", "3.60"},
      {"1", " 400 ", Json::object(), "ICMSSN102", "400", "-"},
      {"3", "060", Json::object(), "ICMS60", "60", "-"},
      {"3", "40", Json::object(), "ICMS40", "40", "-"},
      {"3", nullptr, Json::object(), "ICMS00", "00", "3.60"},
      {"3", nullptr, {{"cst", "20"}}, "ICMS20", "20", "3.60"},
      {"3", "090", Json::object(), "ICMS90", "90", "3.60"},
      {"2", "41", Json::object(), "ICMS40", "41", "-"},
  };
  for (const auto& c : cases) {
    Json company = Company();
    company["crt"] = c.crt;
    company["fiscalDefaults"] = c.defaults;
    Json req = Request();
    Json& item = req["items"][0];
    // The key is removed first, so that a null case tests an absent code and not whatever
    // Request() sends.
    item.erase("cstIcms");
    if (!c.cstIcms.is_null()) item["cstIcms"] = c.cstIcms;
    // Base 20 at 18 percent gives 3.60, the same in every case, so a different vICMS in the note
    // can come from the group alone.
    item["icmsBase"] = 20;
    item["icmsRate"] = 18;
    item["icmsValue"] = 3.6;
    Built b = Build(company, req);
    std::string g = "//nfe:ICMS/nfe:" + std::string(c.group);
    // An assertion, because the paths below all start at this group; a wrong group would otherwise
    // fail again on each of its fields.
    ASSERT_EQ(b.Count(g), 1u) << c.group << " " << c.cstIcms.dump();
    // The right side is a std::string so that the text of crt is compared, not the address of a
    // literal. CRT 2 is expected to write CST, like CRT 3.
    EXPECT_EQ(b.T(g + (c.crt == std::string("1") ? "/nfe:CSOSN" : "/nfe:CST")), c.code);
    EXPECT_EQ(b.T(g + "/nfe:orig"), "0");
    if (std::string(c.vICMS) != "-") {
      EXPECT_EQ(b.T(g + "/nfe:vICMS"), c.vICMS) << c.group;
    }
    // Approximate taxes and the totals map keep the item's ICMS whatever the group.
    EXPECT_EQ(b.T("//nfe:det/nfe:imposto/nfe:vTotTrib"), "3.60") << c.group;
    // For CSOSN 102 the note itself has no ICMS amount, yet the map still reports the 3.60 the
    // sale sent.
    EXPECT_EQ(b.base.totais.vICMS.ToString(), "3.60");
  }
  // CSOSN 102 writes no ICMS amounts, 101 writes the credit from the item.
  Json req = Request();
  // With CSOSN 101 the item's rate and value come out as the credit pair, and the credit stays out
  // of the note's vICMS total, which remains 0.00.
  req["items"][0].update({{"cstIcms", "101"}, {"icmsRate", 1.25}, {"icmsValue", 0.19}});
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:ICMSSN101/nfe:pCredSN"), "1.25");
  EXPECT_EQ(b.T("//nfe:ICMSSN101/nfe:vCredICMSSN"), "0.19");
  EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vICMS"), "0.00");
  // A one-character CST gains a zero; unsupported groups stop the build.
  Json company = Company();
  company["crt"] = "3";
  req = Request();
  // The code 5 is padded to 05 before it is checked, which is why the message quotes two digits.
  req["items"][0]["cstIcms"] = "5";
  EXPECT_NE(ErrorOf(company, req).find("CST de ICMS inválido: '05'"), std::string::npos);
  // CST 10 is a known code, but it needs the tax-substitution base, which this item does not
  // carry; the message counts items from 1.
  req["items"][0]["cstIcms"] = "10";
  EXPECT_NE(ErrorOf(company, req).find("CST de ICMS 10 exige vBCST (item 1)"), std::string::npos);
}

TEST(ItemsTest, PisCofinsGroupsAndDefaults) {
  // A code of one digit is padded wherever it comes from: "1" gives 01 both on the item and as the
  // company's default. PIS and COFINS are given the same code, so one expected suffix serves both
  // groups.
  struct Case {
    Json cst;  // null: absent
    const char* defaults;
    const char* group;
    const char* code;
  } cases[] = {
      {nullptr, "", "NT", "07"}, {"1", "", "Aliq", "01"},  {"04", "", "NT", "04"},
      {"49", "", "Outr", "49"},  {"99", "", "Outr", "99"}, {nullptr, "1", "Aliq", "01"},
      {"03", "", "Qtde", "03"},
  };
  for (const auto& c : cases) {
    Json company = Company();
    if (*c.defaults) company["fiscalDefaults"] = {{"cst_pis_cofins", c.defaults}};
    Json req = Request();
    Json& item = req["items"][0];
    // Both keys are set together, since the builder reads cstPis and cstCofins separately and
    // would use the default for the one left out.
    if (!c.cst.is_null()) item["cstPis"] = item["cstCofins"] = c.cst;
    item.update({{"pisBase", 15},
                 {"pisRate", 1.65},
                 {"pisValue", 0.25},
                 {"cofinsBase", 15},
                 {"cofinsRate", 7.6},
                 {"cofinsValue", 1.14}});
    Built b = Build(company, req);
    EXPECT_EQ(b.T("//nfe:PIS/nfe:PIS" + std::string(c.group) + "/nfe:CST"), c.code) << c.code;
    EXPECT_EQ(b.T("//nfe:COFINS/nfe:COFINS" + std::string(c.group) + "/nfe:CST"), c.code);
    // The amounts are sent in every case, but an NT group has no place for them, so they must not
    // reach ICMSTot either. Codes 04 and 07 therefore expect 0.00 where 01 expects 0.25 and 1.14.
    bool valued = std::string(c.group) != "NT";
    EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vPIS"), valued ? "0.25" : "0.00") << c.code;
    EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vCOFINS"), valued ? "1.14" : "0.00") << c.code;
  }
}

TEST(ItemsTest, ProductValuesAndHomologationName) {
  Json req = Request();
  // Numbers come both as text and as JSON numbers, and both must be read. The first item gives
  // 1.555 x 10 = 15.55 and the second 3 x 5.00 = 15.00, hence the total of 30.55. The second
  // leaves out unit, CFOP and product code to show the fallbacks.
  req["items"] = Json::parse(R"([
    {"description": "  Cafe moido  ", "quantity": 1.555, "unitPrice": "10", "cfop": 5405,
     "cest": "1700100", "unit": "KG", "origem": 2},
    {"description": " Acucar ", "quantity": 3, "unitPrice": 5.0, "gtin": ""}])");
  Built b = Build(Company(), req);
  // The fixed test-environment text replaces the name of the first item alone; the second keeps
  // its own, trimmed.
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:xProd"),
            "NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL");
  b.ExpectTexts({
      {"//nfe:det[2]/nfe:prod/nfe:xProd", "Acucar"},
      {"//nfe:det[1]/nfe:prod/nfe:qCom", "1.555"},
      {"//nfe:det[1]/nfe:prod/nfe:vProd", "15.55"},
      {"//nfe:det[1]/nfe:prod/nfe:CFOP", "5405"},
      {"//nfe:det[1]/nfe:prod/nfe:CEST", "1700100"},
      {"//nfe:det[1]/nfe:prod/nfe:uTrib", "KG"},
      {"//nfe:det[1]//nfe:orig", "2"},
      {"//nfe:det[1]/nfe:prod/nfe:NCM", "00000000"},
      {"//nfe:det[2]/nfe:prod/nfe:cProd", "SEM GTIN"},
      {"//nfe:det[2]/nfe:prod/nfe:cEAN", "SEM GTIN"},
      {"//nfe:det[2]/nfe:prod/nfe:CFOP", "5102"},
      {"//nfe:ICMSTot/nfe:vProd", "30.55"},
      {"//nfe:ICMSTot/nfe:vNF", "30.55"},
  });
  // In production the same first item gets its real description back, with the outer spaces
  // removed.
  req["environment"] = 1;
  b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:xProd"), "Cafe moido");
  EXPECT_EQ(b.T("//nfe:ide/nfe:tpAmb"), "1");
  // A malformed decimal stops the build with D's message.
  req["items"][0]["unitPrice"] = "dez reais";
  EXPECT_NE(ErrorOf(Company(), req).find("'dez reais'"), std::string::npos);
}

TEST(ItemsTest, TotalsMapAndReformGroup) {
  Json req = Request();
  req["items"] = Json::parse(R"([{"quantity": 3, "unitPrice": 5.00, "icmsValue": 2.70,
      "ibsValue": 0.15, "cbsValue": 0.90, "cstIcms": "102"}])");
  // With no payments sent, the note still writes a detPag, whose value is checked below against
  // the note total.
  req["payments"] = Json::array();
  const registros::CompanyRecord company = registros::ler_empresa(Company());  // kept by reference
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(req);
  // The builder refers to the request as well as to the company, so both records are named
  // variables that outlive it.
  NFeBuilder builder(company, pedido);
  Totais t = builder.calcular_totais();
  // The entries are collected in a vector of pairs, so the comparison covers their order as well
  // as their values. vNF here is 15.00 + 0.15 + 0.90 = 16.05; the ICMS of 2.70 is not added to it.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : t.entradas()) got.emplace_back(k, v.ToString(2));
  std::vector<std::pair<std::string, std::string>> want = {
      {"vProd", "15.00"}, {"vICMS", "2.70"}, {"vPIS", "0.00"}, {"vCOFINS", "0.00"},
      {"vIBS", "0.15"},   {"vCBS", "0.90"},  {"vNF", "16.05"}};
  EXPECT_EQ(got, want);
  // Without cClassTrib the values reach only the approximate taxes and the
  // totals map; the answer warns about the item.
  Built b = Build(Company(), req);
  // Both the item's group and the note's total group must be missing, since a total without any
  // item behind it would not match the document.
  EXPECT_EQ(b.Count("//nfe:IBSCBS"), 0u);
  EXPECT_EQ(b.Count("//nfe:IBSCBSTot"), 0u);
  EXPECT_EQ(b.base.avisos,
            std::vector<std::string>{
                "O produto 'Item 1' informa valores de IBS/CBS sem o 'cClassTrib': a nota sai "
                "sem o grupo IBSCBS do item, e os valores entram só nos tributos aproximados e "
                "nos totais da resposta."});
  // The approximate taxes are 2.70 + 0.15 + 0.90 = 3.75, while vNF stays at the product value, so
  // it differs on purpose from the 16.05 of the totals map.
  b.ExpectTexts({
      {"//nfe:ICMSTot/nfe:vNF", "15.00"},
      {"//nfe:det/nfe:imposto/nfe:vTotTrib", "3.75"},
      {"//nfe:ICMSTot/nfe:vTotTrib", "3.75"},
      // The payments balance against the note total, without IBS and CBS.
      {"//nfe:detPag/nfe:vPag", "15.00"},
  });
  // Empty item list: zeros.
  req["items"] = Json::array();
  const registros::EmissionRequest vazio = registros::ler_pedido_emissao(req);
  // The builder and its Totais are temporaries that are gone before the loop body runs. This works
  // because entradas returns a vector owning its names and values, which the loop keeps alive.
  for (const auto& [k, v] : NFeBuilder(company, vazio).calcular_totais().entradas()) {
    EXPECT_EQ(v.ToString(), "0.00") << k;
  }
  // A code of five digits is refused even though the item carries no IBS or CBS amounts.
  req["items"] = Json::parse(R"([{"quantity": 1, "unitPrice": 1, "cClassTrib": "12345"}])");
  EXPECT_NE(ErrorOf(Company(), req).find("cClassTrib inválido"), std::string::npos);
}

TEST(ItemsTest, ProductCodeGtinAndWarnings) {
  // Valid codes have 8, 12, 13 or 14 digits and a matching check digit. For 789100010010 the
  // weights 1 and 3, alternating, give 7 + 24 + 9 + 3 + 3 + 1 = 47, so the check digit is 3:
  // 7891000100103 passes and 7891000100104 does not. A refused code still serves as cProd unless
  // the sale sends a productCode, and the warning's ending tells the two cases apart.
  struct Case {
    Json gtin;         // null: absent
    Json productCode;  // null: absent
    const char* cProd;
    const char* cEAN;     // cEAN and cEANTrib
    const char* warning;  // a part of the warning, "" for none
  } cases[] = {
      {"7891000100103", nullptr, "7891000100103", "7891000100103", ""},     // GTIN-13
      {"78910003", nullptr, "78910003", "78910003", ""},                    // GTIN-8
      {"17891000100100", nullptr, "17891000100100", "17891000100100", ""},  // GTIN-14
      {"789100010019", nullptr, "789100010019", "789100010019", ""},        // GTIN-12 (UPC)
      {"7891000100104", nullptr, "7891000100104", "SEM GTIN", "o código ficou em cProd"},
      {"12345", nullptr, "12345", "SEM GTIN", "'12345' não é um GTIN válido"},
      {"ABC-77", "PRD-1", "PRD-1", "SEM GTIN", "foram como 'SEM GTIN'."},
      {nullptr, "PRD-2", "PRD-2", "SEM GTIN", ""},
      {"7891000100103", 4471, "4471", "7891000100103", ""},
      {"SEM GTIN", nullptr, "SEM GTIN", "SEM GTIN", ""},
      {nullptr, nullptr, "SEM GTIN", "SEM GTIN", ""},
  };
  for (const auto& c : cases) {
    // ExpectTexts is called with the same paths for every case, so the trace is what tells which
    // pair of codes failed.
    SCOPED_TRACE(c.gtin.dump() + " " + c.productCode.dump());
    Json req = Request();
    Json& item = req["items"][0];
    // As with productCode, a null case needs the key missing, so the one that Request() may bring
    // is dropped.
    item.erase("gtin");
    if (!c.gtin.is_null()) item["gtin"] = c.gtin;
    if (!c.productCode.is_null()) item["productCode"] = c.productCode;
    Built b = Build(Company(), req);
    b.ExpectTexts({{"//nfe:prod/nfe:cProd", c.cProd},
                   {"//nfe:prod/nfe:cEAN", c.cEAN},
                   {"//nfe:prod/nfe:cEANTrib", c.cEAN}});
    // The streamed front() is evaluated when the expectation fails, that is when the list is not
    // empty, so it never reads from an empty vector.
    if (!*c.warning) {
      EXPECT_TRUE(b.base.avisos.empty()) << b.base.avisos.front();
      continue;
    }
    // The size is asserted because the next lines read the first element.
    ASSERT_EQ(b.base.avisos.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so a result of 0 means
    // that the text begins with this prefix.
    EXPECT_EQ(b.base.avisos[0].rfind("Item 1 ('Cafe'): ", 0), 0u) << b.base.avisos[0];
    EXPECT_NE(b.base.avisos[0].find(c.warning), std::string::npos) << b.base.avisos[0];
  }
  // The warnings name each item; gerar_xml_final gives the same.
  Json req = Request();
  // The new item has no description, so its warning must say just "Item 2", without a name in
  // brackets. The code 000 is also too short to be a GTIN.
  req["items"].push_back({{"gtin", "000"}, {"quantity", 1}, {"unitPrice", 1}});
  req["items"][0]["gtin"] = "INT-9";
  const registros::CompanyRecord company = registros::ler_empresa(Company());
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(req);
  // Two bad items give two warnings, in the order of the items, on the result of the final XML
  // too.
  const std::vector<std::string> avisos = NFeBuilder(company, pedido).gerar_xml_final().avisos;
  ASSERT_EQ(avisos.size(), 2u);
  EXPECT_EQ(avisos[0].rfind("Item 1 ('Cafe'): o código 'INT-9'", 0), 0u) << avisos[0];
  EXPECT_EQ(avisos[1].rfind("Item 2: o código '000'", 0), 0u) << avisos[1];
}

TEST(ItemsTest, ApportioningLeavesTheRemainderOnTheLargestItem) {
  // Amounts are parsed from text so that no cent passes through binary floating point.
  const auto d = [](const char* v) { return nfe::Decimal::Parse(v); };
  // Shares of 10.00 over weights 1, 30 and 2 are cut to 0.30, 9.09 and 0.60, which leaves 0.01 for
  // the weight of 30 and makes it 9.10. When the largest weight is shared, the first of them takes
  // the remainder; with weights that are all zero, the first item takes the whole amount.
  struct Case {
    const char* total;
    std::vector<const char*> pesos;
    std::vector<const char*> partes;
  } cases[] = {
      {"10.00", {"10.00", "10.00", "10.00"}, {"3.34", "3.33", "3.33"}},
      {"10.00", {"1.00", "30.00", "2.00"}, {"0.30", "9.10", "0.60"}},
      {"0.01", {"5.00", "5.00"}, {"0.01", "0.00"}},
      // Each share is cut to the cent: the cents the cuts leave all go to
      // the largest item.
      {"0.05", {"1.00", "1.00", "1.00", "1.00", "1.01"}, {"0.00", "0.00", "0.00", "0.00", "0.05"}},
      {"7.77", {"0.00", "0.00"}, {"7.77", "0.00"}},
      {"3.00", {"100.00"}, {"3.00"}},
      {"99.99", {"0.01", "999999.99"}, {"0.00", "99.99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    std::vector<nfe::Decimal> pesos;
    for (const char* p : c.pesos) pesos.push_back(d(p));
    const std::vector<nfe::Decimal> partes = ratear(d(c.total), pesos);
    ASSERT_EQ(partes.size(), c.partes.size());
    // The sum is rebuilt from the parts and must equal the total exactly, the rule that lets the
    // items add up to the sale's value.
    nfe::Decimal soma;
    for (size_t i = 0; i < partes.size(); ++i) {
      EXPECT_EQ(partes[i].ToString(2), c.partes[i]) << i;
      soma += partes[i];
    }
    EXPECT_EQ(soma, d(c.total));
  }
  // Without weights there is nobody to receive the amount, and the answer is an empty list instead
  // of an error.
  EXPECT_TRUE(ratear(d("1.00"), {}).empty());
}

TEST(ItemsTest, DiscountAndChargesOfItemsAndSale) {
  // Three items (vProd 10.00, 20.00, 3.33) with their own values and the
  // sale's, summed per item; every total is the sum of the items as written.
  Json req = Request();
  // Each item sends one charge of its own at most, so that item and sale values meet in different
  // ways. C's insurance of 0 adds nothing to its share of the sale's insurance.
  req["items"] = Json::parse(R"([
    {"description": "A", "quantity": 1, "unitPrice": 10, "discount": 1},
    {"description": "B", "quantity": 2, "unitPrice": 10, "otherCharges": "0.50"},
    {"description": "C", "quantity": 1, "unitPrice": 3.33, "freight": 0.4, "insurance": 0}])");
  req["discount"] = 3.33;
  req["insurance"] = 1;
  req["otherCharges"] = 0.02;
  // The sale's freight is an object with a value, whereas an item's freight is a plain number.
  req["freight"] = {{"value", 5}};
  req["payments"] = Json::array();
  // An item's written amount is its own value plus its share: A's vDesc is 1 + 0.99 = 1.99, B's
  // vOutro is 0.50 + 0.02 = 0.52 and C's vFrete is 0.40 + 0.49 = 0.89. A and C have a share of
  // 0.00 in otherCharges, so their vOutro is expected to be absent.
  Built b = Build(Company(), req);
  // discount 3.33 over 33.33: 0.99, 1.99, 0.33 (+0.02 on B); insurance 1.00:
  // 0.30, 0.60, 0.09 (+0.01 on B); otherCharges 0.02: 0.00, 0.01, 0.00
  // (+0.01 on B); freight 5.00: 1.50, 3.00, 0.49 (+0.01 on B).
  b.ExpectTexts({
      {"//nfe:det[1]/nfe:prod/nfe:vDesc", "1.99"},
      {"//nfe:det[2]/nfe:prod/nfe:vDesc", "2.01"},
      {"//nfe:det[3]/nfe:prod/nfe:vDesc", "0.33"},
      {"//nfe:det[1]/nfe:prod/nfe:vSeg", "0.30"},
      {"//nfe:det[2]/nfe:prod/nfe:vSeg", "0.61"},
      {"//nfe:det[3]/nfe:prod/nfe:vSeg", "0.09"},
      {"//nfe:det[1]/nfe:prod/nfe:vOutro", "<none>"},
      {"//nfe:det[2]/nfe:prod/nfe:vOutro", "0.52"},
      {"//nfe:det[3]/nfe:prod/nfe:vOutro", "<none>"},
      {"//nfe:det[1]/nfe:prod/nfe:vFrete", "1.50"},
      {"//nfe:det[2]/nfe:prod/nfe:vFrete", "3.01"},
      {"//nfe:det[3]/nfe:prod/nfe:vFrete", "0.89"},
      {"//nfe:ICMSTot/nfe:vProd", "33.33"},
      {"//nfe:ICMSTot/nfe:vDesc", "4.33"},
      {"//nfe:ICMSTot/nfe:vSeg", "1.00"},
      {"//nfe:ICMSTot/nfe:vOutro", "0.52"},
      {"//nfe:ICMSTot/nfe:vFrete", "5.40"},
      // 33.33 - 4.33 + 5.40 + 1.00 + 0.52
      {"//nfe:ICMSTot/nfe:vNF", "35.92"},
      {"//nfe:detPag/nfe:vPag", "35.92"},
  });
  // No item here has IBS or CBS, so the map's vNF equals the one in the note.
  EXPECT_EQ(b.base.totais.vNF.ToString(2), "35.92");
  // Layout order: vUnTrib, vFrete, vSeg, vDesc, vOutro, indTot.
  EXPECT_NE(b.xml.find("<vUnTrib>10.00</vUnTrib><vFrete>3.01</vFrete><vSeg>0.61</vSeg>"
                       "<vDesc>2.01</vDesc><vOutro>0.52</vOutro><indTot>1</indTot>"),
            std::string::npos);

  // A sale without any of them writes none in prod, zeros in ICMSTot.
  b = Build(Company(), Request());
  // The two halves differ: an absent charge is left out of the product but must still appear as
  // 0.00 in the totals.
  for (const char* tag : {"vDesc", "vFrete", "vSeg", "vOutro"}) {
    EXPECT_EQ(b.Count(std::string("//nfe:prod/nfe:") + tag), 0u) << tag;
    EXPECT_EQ(b.T(std::string("//nfe:ICMSTot/nfe:") + tag), "0.00") << tag;
  }
  // A value that cannot be read stops the build with D's message.
  req = Request();
  // The message quotes the text as it was sent, so the caller can find the wrong field.
  req["items"][0]["discount"] = "um real";
  EXPECT_NE(ErrorOf(Company(), req).find("'um real'"), std::string::npos);
}

}  // namespace
}  // namespace korvana::builders
