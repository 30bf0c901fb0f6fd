// The builder's tax groups beyond the plain ICMS values: FCP, FCP on the tax
// substitution, ICMS relief, CST 51 deferral, DIFAL and the IBS/CBS of the
// year's rates, with the totals they add up to.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/nfe/builders/aliquotas_ibs_cbs.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_testing.h"
#include "toolkit/error.h"

namespace korvana::builders {
namespace {

using namespace korvana::builders::testing;

// One row of the tax table. The three JSON values are merge patches, so a row states only what
// differs from the base sale: nested objects are merged key by key, and other values replace what
// was there. An empty patch leaves its target as it is.
struct CasoImposto {
  const char* nome;
  Json empresa;  // merged into the test company (regime normal)
  Json venda;    // merged into a one-item NFC-e of 15.00 dated in 2026
  Json item;     // merged into its item
  std::vector<std::pair<std::string, std::string>> textos;  // XPath (nfe:) -> text
  std::vector<std::string> ausentes;                        // XPaths not written
};

// Gives only the address keys that place the company in a state; merged as a patch, it leaves the
// rest of the test company's address in place.
Json EmpresaEm(const char* uf, const char* cidade, const char* ibge) {
  return {{"address", {{"state", uf}, {"city", cidade}, {"ibgeCode", ibge}}}};
}

// Builds each row as a one-item sale of 15.00 and compares the item's tax group with the document
// totals. FCP at 2% gives 0.30. Substitution adds to the total: 15.00 + 0.90 + 0.40 = 16.30.
// Deducted relief lowers it: 15.00 - 1.80 = 13.20. For CST 51, 18% is 2.70, of which 33.33% rounds
// to 0.90, leaving 1.80.
TEST(TaxGroupsTest, GroupsAndTotals) {
  // The sale that calls for DIFAL: model 55, a buyer in another state, marked as final consumer
  // and identified by an 11-digit document. With 18% at the destination and 12% between the
  // states, 6% of 15.00 gives 0.90 for the destination; FCP at 2% adds 0.30. Neither changes vNF,
  // which stays 15.00.
  const Json nfe_sp_para_mg = {
      {"model", "55"},
      {"customer",
       {{"name", "Maria"},
        {"document", "12345678909"},
        {"isFinalConsumer", true},
        {"address",
         {{"street", "Rua A"}, {"number", "1"}, {"district", "Centro"},
          {"city", "Belo Horizonte"}, {"state", "MG"}, {"zipcode", "30110000"}}}}}};
  // Plain CST 00 values: 18% of 15 is 2.70. Rows build on it through com(), overriding what they
  // need.
  const Json icms18 = {{"cstIcms", "00"}, {"icmsBase", 15}, {"icmsRate", 18}, {"icmsValue", 2.7}};
  // Takes the first object by value, so the shared base is not changed from one row to the next.
  // Where both have a key, the second wins, as when the CST 10 row replaces cstIcms.
  auto com = [](Json a, const Json& b) {
    a.merge_patch(b);
    return a;
  };
  // For IBS and CBS the computed values round half up per part: 0.10% of 15.00 is 0.015, written
  // 0.02, and 0.90% is 0.135, written 0.14, so vNFTot is 15.16 while vNF stays at 15.00. In 2027
  // the state and municipal parts are 0.0075 each, written 0.01, and add up to 0.02. Without
  // cClassTrib the given values count only in vTotTrib, 0.15 + 0.90 = 1.05, and no IBS/CBS group
  // is written.
  const CasoImposto casos[] = {
      {"FCP in RJ on CST 00", EmpresaEm("RJ", "Rio de Janeiro", "3304557"), {},
       com(icms18, {{"fcpRate", 2}}),
       {{"//nfe:ICMS00/nfe:pFCP", "2.00"}, {"//nfe:ICMS00/nfe:vFCP", "0.30"},
        {"//nfe:ICMSTot/nfe:vFCP", "0.30"}, {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {"//nfe:ICMS00/nfe:vBCFCP"}},
      {"FCP in MG on CST 20, its own base and value", EmpresaEm("MG", "Belo Horizonte", "3106200"),
       {},
       {{"cstIcms", "20"}, {"icmsBase", 12}, {"icmsRate", 18}, {"icmsValue", 2.16},
        {"fcpRate", 2}, {"fcpBase", 12}, {"fcpValue", 0.24}},
       {{"//nfe:ICMS20/nfe:pRedBC", "20.00"}, {"//nfe:ICMS20/nfe:vBCFCP", "12.00"},
        {"//nfe:ICMS20/nfe:pFCP", "2.00"}, {"//nfe:ICMS20/nfe:vFCP", "0.24"},
        {"//nfe:ICMSTot/nfe:vFCP", "0.24"}},
       {}},
      {"CST 10 with FCP on the substitution", {}, {},
       com(icms18, {{"cstIcms", "10"}, {"icmsStBase", 20}, {"icmsStRate", 18},
                    {"icmsStValue", 0.9}, {"fcpStRate", 2}}),
       {{"//nfe:ICMS10/nfe:vBCFCPST", "20.00"}, {"//nfe:ICMS10/nfe:pFCPST", "2.00"},
        {"//nfe:ICMS10/nfe:vFCPST", "0.40"}, {"//nfe:ICMSTot/nfe:vFCPST", "0.40"},
        {"//nfe:ICMSTot/nfe:vST", "0.90"}, {"//nfe:ICMSTot/nfe:vNF", "16.30"},
        {"//nfe:detPag/nfe:vPag", "16.30"}},
       {"//nfe:ICMS10/nfe:pFCP"}},
      {"CST 60 with the FCP retained before", {}, {},
       {{"cstIcms", "60"}, {"icmsStRetBase", 10}, {"icmsStRetRate", 18},
        {"icmsStRetValue", 0.3}, {"fcpStRetRate", 2}},
       {{"//nfe:ICMS60/nfe:vBCFCPSTRet", "10.00"}, {"//nfe:ICMS60/nfe:vFCPSTRet", "0.20"},
        {"//nfe:ICMSTot/nfe:vFCPSTRet", "0.20"}, {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {}},
      {"relief deducted from vNF", {}, {},
       {{"cstIcms", "40"}, {"icmsReliefValue", 1.8}, {"icmsReliefReason", 9},
        {"icmsReliefDeducted", true}},
       {{"//nfe:ICMS40/nfe:vICMSDeson", "1.80"}, {"//nfe:ICMS40/nfe:motDesICMS", "9"},
        {"//nfe:ICMS40/nfe:indDeduzDeson", "1"}, {"//nfe:ICMSTot/nfe:vICMSDeson", "1.80"},
        {"//nfe:ICMSTot/nfe:vNF", "13.20"}, {"//nfe:detPag/nfe:vPag", "13.20"}},
       {}},
      {"relief not deducted", {}, {},
       {{"cstIcms", "20"}, {"icmsBase", 12}, {"icmsRate", 18}, {"icmsValue", 2.16},
        {"icmsReliefValue", 0.54}, {"icmsReliefReason", "9"}, {"icmsReliefDeducted", false}},
       {{"//nfe:ICMS20/nfe:vICMSDeson", "0.54"}, {"//nfe:ICMS20/nfe:indDeduzDeson", "0"},
        {"//nfe:ICMSTot/nfe:vICMSDeson", "0.54"}, {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {}},
      {"CST 51 deferral", {}, {},
       {{"cstIcms", "51"}, {"icmsBase", 15}, {"icmsRate", 18}, {"icmsDeferralRate", 33.33}},
       {{"//nfe:ICMS51/nfe:vICMSOp", "2.70"}, {"//nfe:ICMS51/nfe:pDif", "33.33"},
        {"//nfe:ICMS51/nfe:vICMSDif", "0.90"}, {"//nfe:ICMS51/nfe:vICMS", "1.80"},
        {"//nfe:ICMSTot/nfe:vICMS", "1.80"}, {"//nfe:ICMSTot/nfe:vTotTrib", "1.80"}},
       {}},
      {"DIFAL from SP to a consumer in MG at 12% with FCP",
       EmpresaEm("SP", "Sao Paulo", "3550308"), nfe_sp_para_mg,
       com(icms18, {{"icmsRate", 12}, {"icmsValue", 1.8}, {"cfop", "6102"},
                    {"difalDestRate", 18}, {"difalInterRate", 12}, {"difalFcpRate", 2}}),
       {{"//nfe:ide/nfe:idDest", "2"},
        {"//nfe:ICMSUFDest/nfe:vBCUFDest", "15.00"},
        {"//nfe:ICMSUFDest/nfe:vBCFCPUFDest", "15.00"},
        {"//nfe:ICMSUFDest/nfe:pFCPUFDest", "2.00"},
        {"//nfe:ICMSUFDest/nfe:pICMSUFDest", "18.00"},
        {"//nfe:ICMSUFDest/nfe:pICMSInter", "12.00"},
        {"//nfe:ICMSUFDest/nfe:pICMSInterPart", "100.00"},
        {"//nfe:ICMSUFDest/nfe:vFCPUFDest", "0.30"},
        {"//nfe:ICMSUFDest/nfe:vICMSUFDest", "0.90"},
        {"//nfe:ICMSUFDest/nfe:vICMSUFRemet", "0.00"},
        {"//nfe:ICMSTot/nfe:vFCPUFDest", "0.30"},
        {"//nfe:ICMSTot/nfe:vICMSUFDest", "0.90"},
        {"//nfe:ICMSTot/nfe:vICMSUFRemet", "0.00"},
        {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {}},
      {"no DIFAL within the state", {}, {}, icms18, {},
       {"//nfe:ICMSUFDest", "//nfe:ICMSTot/nfe:vICMSUFDest"}},
      {"IBS/CBS rates from the 2026 table", {}, {},
       {{"cClassTrib", "000001"}, {"ibsValue", 0.02}, {"cbsValue", 0.14}},
       {{"//nfe:gIBSCBS/nfe:vBC", "15.00"}, {"//nfe:gIBSUF/nfe:pIBSUF", "0.10"},
        {"//nfe:gIBSUF/nfe:vIBSUF", "0.02"}, {"//nfe:gIBSMun/nfe:pIBSMun", "0.00"},
        {"//nfe:gIBSMun/nfe:vIBSMun", "0.00"}, {"//nfe:gCBS/nfe:pCBS", "0.90"},
        {"//nfe:gCBS/nfe:vCBS", "0.14"}, {"//nfe:IBSCBSTot/nfe:gIBS/nfe:vIBS", "0.02"},
        {"//nfe:IBSCBSTot/nfe:gCBS/nfe:vCBS", "0.14"}, {"//nfe:total/nfe:vNFTot", "15.16"},
        {"//nfe:ICMSTot/nfe:vTotTrib", "0.16"}},
       {}},
      {"IBS/CBS rates given in 2026, values computed", {}, {},
       {{"cClassTrib", "000001"}, {"ibsUfRate", 0.1}, {"ibsMunRate", 0}, {"cbsRate", 0.9}},
       {{"//nfe:gIBSUF/nfe:vIBSUF", "0.02"}, {"//nfe:gCBS/nfe:vCBS", "0.14"},
        {"//nfe:IBSCBSTot/nfe:vBCIBSCBS", "15.00"}, {"//nfe:total/nfe:vNFTot", "15.16"}},
       {}},
      {"IBS/CBS in 2027 with the CBS rate given", {}, {{"emissionYear", 2027}},
       {{"cClassTrib", "000001"}, {"cbsRate", 0.9}, {"ibsCbsBase", 15}},
       {{"//nfe:ide/nfe:dhEmi", "2027-03-10T15:00:00-03:00"},
        {"//nfe:gIBSUF/nfe:pIBSUF", "0.05"}, {"//nfe:gIBSUF/nfe:vIBSUF", "0.01"},
        {"//nfe:gIBSMun/nfe:pIBSMun", "0.05"}, {"//nfe:gIBSMun/nfe:vIBSMun", "0.01"},
        {"//nfe:gIBSCBS/nfe:vIBS", "0.02"}, {"//nfe:IBSCBSTot//nfe:gIBSMun/nfe:vIBSMun", "0.01"},
        {"//nfe:IBSCBSTot/nfe:gIBS/nfe:vIBS", "0.02"}, {"//nfe:total/nfe:vNFTot", "15.16"}},
       {}},
      {"IBS/CBS values without cClassTrib", {}, {}, {{"ibsValue", 0.15}, {"cbsValue", 0.9}},
       {{"//nfe:ICMSTot/nfe:vTotTrib", "1.05"}, {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {"//nfe:IBSCBS", "//nfe:IBSCBSTot", "//nfe:vNFTot"}},
      {"none of the new fields", {}, {}, icms18,
       {{"//nfe:ICMSTot/nfe:vICMSDeson", "0.00"}, {"//nfe:ICMSTot/nfe:vFCP", "0.00"},
        {"//nfe:ICMSTot/nfe:vFCPST", "0.00"}, {"//nfe:ICMSTot/nfe:vNF", "15.00"}},
       {"//nfe:ICMS00/nfe:pFCP", "//nfe:ICMSTot/nfe:vFCPUFDest", "//nfe:vICMSDeson[1]/.."
                                                                  "/nfe:motDesICMS"}},
  };
  // Company and request are made anew for each row, so no patch leaks into the next one.
  for (const CasoImposto& c : casos) {
    SCOPED_TRACE(c.nome);
    Json company = Company();
    company["crt"] = "3";
    // The check matters: an empty patch is a null JSON value, and merge_patch with a non-object
    // replaces its whole target, which would wipe out the company.
    if (c.empresa.is_object()) company.merge_patch(c.empresa);
    Json req = Request();
    // Set before the sale's patch, so a row can move the sale to another year, as the 2027 row
    // does.
    req["emissionYear"] = 2026;
    if (c.venda.is_object()) req.merge_patch(c.venda);
    // Fixes quantity and price so that the item is worth 15.00, and starts from CST 41. The row's
    // own patch comes after and may replace the CST.
    req["items"][0].update({{"quantity", 1}, {"unitPrice", 15}, {"cstIcms", "41"}});
    if (c.item.is_object()) req["items"][0].merge_patch(c.item);
    // With no payments listed, the builder books the full note total as the remainder entry. That
    // is why rows can check detPag against vNF, such as 16.30 with substitution or 13.20 after
    // relief.
    req["payments"] = Json::array();  // the note total, in one payment
    Built b = Build(company, req);
    for (const auto& [xpath, text] : c.textos) EXPECT_EQ(b.T(xpath), text) << xpath;
    // A group that does not apply must be missing, not written with zeros.
    for (const std::string& xpath : c.ausentes) EXPECT_EQ(b.Count(xpath), 0u) << xpath;
    // Every IBSCBSTot sum is the sum of the items.
    EXPECT_EQ(b.T("//nfe:IBSCBSTot/nfe:gCBS/nfe:vCBS"), b.T("//nfe:det/nfe:imposto//nfe:vCBS"));
  }
}

// Checks that calcular_totais agrees with what the items add up to, key order included. Products:
// 15.00 + 15.00 = 30.00. IBS: 0.02 computed for the first item plus 0.15 given for the second is
// 0.17. CBS: 0.14 + 0.90 = 1.04. In this map vNF includes both: 30.00 + 0.17 + 1.04 = 31.21.
TEST(TaxGroupsTest, TotalsMapFollowsTheDocument) {
  Json req = Request();
  req["emissionYear"] = 2026;
  // The first item has a cClassTrib and only the state IBS rate, so its other rates come from the
  // 2026 table. The second gives finished values without a cClassTrib.
  req["items"] = Json::parse(R"([
    {"quantity": 1, "unitPrice": 15, "cstIcms": "51", "icmsBase": 15, "icmsRate": 18,
     "icmsDeferralRate": 33.33, "cClassTrib": "000001", "ibsUfRate": 0.1},
    {"quantity": 3, "unitPrice": 5, "ibsValue": 0.15, "cbsValue": 0.9}])");
  Json company = Company();
  company["crt"] = "3";
  // Company and request are named variables because the builder works on them until the end of the
  // test; a temporary company would be gone before the first call.
  const registros::CompanyRecord empresa = registros::ler_empresa(company);
  const registros::EmissionRequest pedido = registros::ler_pedido_emissao(req);
  NFeBuilder builder(empresa, pedido);
  // This test does not go through Build(), so it calls DatarPeloTeste itself, and before the
  // totals, because the rates depend on the year of the sale.
  DatarPeloTeste(builder, req);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : builder.calcular_totais().entradas()) got.emplace_back(k, v.ToString(2));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"vProd", "30.00"}, {"vICMS", "1.80"}, {"vPIS", "0.00"}, {"vCOFINS", "0.00"},
      {"vIBS", "0.17"},   {"vCBS", "1.04"},  {"vNF", "31.21"}};
  // Pairs in a vector rather than a map, so a change in the order of the totals fails as well as a
  // change in a value.
  EXPECT_EQ(got, want);
  const XmlBase base = builder.gerar_xml_base();
  // Stops the test if the count is wrong, since the next line reads the first warning by index.
  // That warning must name the second item, the one with tax values but no cClassTrib.
  ASSERT_EQ(base.avisos.size(), 1u);
  EXPECT_NE(base.avisos[0].find("'Item 2'"), std::string::npos);
}

// Checks that a rate or reason that cannot be found stops the build with a message naming the
// item, and for a table rate also the field and the year, rather than being taken as zero.
TEST(TaxGroupsTest, MissingRatesStopTheBuildNamingItemAndYear) {
  // The 2027 row gives no CBS rate and the table leaves it open. In 2029 the table has no row at
  // all, so every rate must come from the request; CBS and the state IBS are given, which leaves
  // the municipal rate as the one reported. The other two rows lack the destination rate for DIFAL
  // and the reason for the relief.
  const struct {
    const char* nome;
    Json venda, item;
    const char* erro;
  } casos[] = {
      {"2027 without a CBS rate", {{"emissionYear", 2027}},
       {{"cClassTrib", "000001"}, {"ibsValue", 0.02}},
       "O produto 'Cafe' está sem a alíquota da CBS ('cbsRate'), que a tabela de alíquotas não "
       "fixa para 2027."},
      {"2029, a year the table lacks", {{"emissionYear", 2029}},
       {{"cClassTrib", "000001"}, {"cbsRate", 0.9}, {"ibsUfRate", 0.1}, {"ibsValue", 0.02}},
       "O produto 'Cafe' está sem a alíquota do IBS do município ('ibsMunRate'), que a tabela "
       "de alíquotas não fixa para 2029."},
      {"DIFAL without the destination rate",
       {{"model", "55"},
        {"customer",
         {{"document", "12345678909"}, {"isFinalConsumer", true},
          {"address", {{"city", "Belo Horizonte"}, {"state", "MG"}}}}}},
       {{"cstIcms", "00"}, {"cfop", "6102"}, {"difalInterRate", 12}},
       "Venda interestadual a consumidor final não contribuinte exige difalDestRate para o ICMS "
       "da UF de destino (item 1)"},
      {"relief without a reason", {}, {{"cstIcms", "40"}, {"icmsReliefValue", 1}},
       "CST de ICMS 40 com vICMSDeson exige motDesICMS (item 1)"},
  };
  // Shared by all rows, since none of them changes the company.
  Json company = Company();
  company["crt"] = "3";
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Json req = Request();
    if (c.venda.is_object()) req.merge_patch(c.venda);
    if (c.item.is_object()) req["items"][0].merge_patch(c.item);
    // Looks for the text anywhere in the error, so a prefix or suffix around it does not matter.
    // The full message is printed when it is not found.
    EXPECT_NE(ErrorOf(company, req).find(c.erro), std::string::npos) << ErrorOf(company, req);
  }
}

// Reads tables from text. The good one mixes a heading comment, both kinds of line ending and an
// empty line, and none of these may produce a row or an error.
TEST(TaxGroupsTest, RatesTableReadsBlanksAndRefusesBadRows) {
  const TabelaAliquotasIbsCbs t = TabelaAliquotasIbsCbs::do_texto(
      "# ano\tcbs\tibs_uf\tibs_mun\r\n2026\t0.90\t0.10\t0.00\r\n\n2027\t\t0.05\t0.05\n", "t");
  // 2030 is not in the text. Asking for it must not fail but give a result with every rate absent;
  // it is the builder that turns a missing rate into an error.
  const AliquotasIbsCbs a2026 = t.do_ano(2026), a2027 = t.do_ano(2027), a2030 = t.do_ano(2030);
  EXPECT_EQ(a2026.cbs->ToString(2), "0.90");
  // A written 0.00 is a rate and must be present, unlike the blank column of 2027 below. Mixing
  // the two up would either charge nothing silently or demand a rate that is known.
  EXPECT_EQ(a2026.ibs_mun->ToString(2), "0.00");
  EXPECT_FALSE(a2027.cbs.has_value());
  EXPECT_EQ(a2027.ibs_uf->ToString(2), "0.05");
  EXPECT_FALSE(a2030.cbs || a2030.ibs_uf || a2030.ibs_mun);
  // In order: a missing column, a two-digit year, a decimal comma, a negative rate, and a year
  // that appears twice. The last is refused even though its second row is blank.
  for (const char* ruim : {"2026\t0.9\t0.1\n", "26\t0.9\t0.1\t0\n", "2026\t0,9\t0.1\t0\n",
                           "2026\t-0.9\t0.1\t0\n", "2026\t0.9\t0.1\t0\n2026\t\t\t\n"}) {
    try {
      TabelaAliquotasIbsCbs::do_texto(ruim, "tabela.tsv");
      // Reached only if the bad text was accepted. The text is printed because the rows share one
      // loop.
      ADD_FAILURE() << ruim;
    } catch (const nfe::Error& e) {
      // The message must name the source passed as second argument and a line, so that whoever
      // edits the table can find the row.
      EXPECT_NE(std::string(e.what()).find("Tabela de alíquotas do IBS/CBS inválida (tabela.tsv, "
                                           "linha "),
                std::string::npos);
    }
  }
  // The agent's table gives 2026 every rate and leaves the CBS of 2027 open.
  EXPECT_EQ(tabela_aliquotas_ibs_cbs().do_ano(2026).cbs->ToString(2), "0.90");
  // Tied to the content of the table in use: once it fixes a CBS rate for 2027, this check and the
  // 2027 row of the missing-rates test both have to change.
  EXPECT_FALSE(tabela_aliquotas_ibs_cbs().do_ano(2027).cbs.has_value());
}

}  // namespace
}  // namespace korvana::builders
