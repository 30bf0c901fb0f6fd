// The builder's items: the ICMS, PIS and COFINS groups by regime and code,
// the product values, the totals map and the tax-reform group.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"

namespace korvana::builders {
namespace {

using namespace korvana::builders::testing;

TEST(ItemsTest, IcmsGroupByRegimeAndCode) {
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
    item.erase("cstIcms");
    if (!c.cstIcms.is_null()) item["cstIcms"] = c.cstIcms;
    item["icmsBase"] = 20;
    item["icmsRate"] = 18;
    item["icmsValue"] = 3.6;
    Built b = Build(company, req);
    std::string g = "//nfe:ICMS/nfe:" + std::string(c.group);
    ASSERT_EQ(b.Count(g), 1u) << c.group << " " << c.cstIcms.dump();
    EXPECT_EQ(b.T(g + (c.crt == std::string("1") ? "/nfe:CSOSN" : "/nfe:CST")), c.code);
    EXPECT_EQ(b.T(g + "/nfe:orig"), "0");
    if (std::string(c.vICMS) != "-") {
      EXPECT_EQ(b.T(g + "/nfe:vICMS"), c.vICMS) << c.group;
    }
    // Approximate taxes and the totals map keep the item's ICMS whatever the group.
    EXPECT_EQ(b.T("//nfe:det/nfe:imposto/nfe:vTotTrib"), "3.60") << c.group;
    EXPECT_EQ(b.base.totais.vICMS.ToString(), "3.60");
  }
  // CSOSN 102 writes no ICMS amounts, 101 writes the credit from the item.
  Json req = Request();
  req["items"][0].update({{"cstIcms", "101"}, {"icmsRate", 1.25}, {"icmsValue", 0.19}});
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:ICMSSN101/nfe:pCredSN"), "1.25");
  EXPECT_EQ(b.T("//nfe:ICMSSN101/nfe:vCredICMSSN"), "0.19");
  EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vICMS"), "0.00");
  // A one-character CST gains a zero; unsupported groups stop the build.
  Json company = Company();
  company["crt"] = "3";
  req = Request();
  req["items"][0]["cstIcms"] = "5";
  EXPECT_NE(ErrorOf(company, req).find("CST de ICMS inválido: '05'"), std::string::npos);
  req["items"][0]["cstIcms"] = "10";
  EXPECT_NE(ErrorOf(company, req).find("CST de ICMS 10 exige vBCST (item 1)"), std::string::npos);
}

TEST(ItemsTest, PisCofinsGroupsAndDefaults) {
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
    bool valued = std::string(c.group) != "NT";
    EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vPIS"), valued ? "0.25" : "0.00") << c.code;
    EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vCOFINS"), valued ? "1.14" : "0.00") << c.code;
  }
}

TEST(ItemsTest, ProductValuesAndHomologationName) {
  Json req = Request();
  req["items"] = Json::parse(R"([
    {"description": "  Cafe moido  ", "quantity": 1.555, "unitPrice": "10", "cfop": 5405,
     "cest": "1700100", "unit": "KG", "origem": 2},
    {"description": " Acucar ", "quantity": 3, "unitPrice": 5.0, "gtin": ""}])");
  Built b = Build(Company(), req);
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
  req["payments"] = Json::array();
  const Json company = Company();  // the builder keeps references
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(req);
  NFeBuilder builder(company, pedido);
  Totais t = builder.calcular_totais();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : t.entradas()) got.emplace_back(k, v.ToString(2));
  std::vector<std::pair<std::string, std::string>> want = {
      {"vProd", "15.00"}, {"vICMS", "2.70"}, {"vPIS", "0.00"}, {"vCOFINS", "0.00"},
      {"vIBS", "0.15"},   {"vCBS", "0.90"},  {"vNF", "16.05"}};
  EXPECT_EQ(got, want);
  // Without cClassTrib the values reach only the approximate taxes and the
  // totals map; the answer warns about the item.
  Built b = Build(Company(), req);
  EXPECT_EQ(b.Count("//nfe:IBSCBS"), 0u);
  EXPECT_EQ(b.Count("//nfe:IBSCBSTot"), 0u);
  EXPECT_EQ(b.base.avisos,
            std::vector<std::string>{
                "O produto 'Item 1' informa valores de IBS/CBS sem o 'cClassTrib': a nota sai "
                "sem o grupo IBSCBS do item, e os valores entram só nos tributos aproximados e "
                "nos totais da resposta."});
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
  for (const auto& [k, v] : NFeBuilder(company, vazio).calcular_totais().entradas()) {
    EXPECT_EQ(v.ToString(), "0.00") << k;
  }
  req["items"] = Json::parse(R"([{"quantity": 1, "unitPrice": 1, "cClassTrib": "12345"}])");
  EXPECT_NE(ErrorOf(Company(), req).find("cClassTrib inválido"), std::string::npos);
}

}  // namespace
}  // namespace korvana::builders
