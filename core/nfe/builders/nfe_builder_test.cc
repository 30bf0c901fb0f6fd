// The builder's rules, seen in the XML it produces (after the post-processing
// the emission flow applies), and its refusals.
#include "core/nfe/builders/nfe_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "core/nfe/builders/cnf.h"
#include "core/nfe/builders/fonte_memoria.h"
#include "core/nfe/builders/money.h"
#include "core/nfe/builders/serializacao_quelta.h"
#include "tests/test_company.h"
#include "toolkit/base64.h"
#include "toolkit/chave_acesso.h"
#include "toolkit/data_hora.h"
#include "toolkit/error.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

Json Company() { return Json::parse(korvana::testing::kCompanyRecordJson); }

Json Request() {
  return Json::parse(R"({
    "companyId": "loja1", "documentId": "abc", "model": "65", "series": "1", "number": "42",
    "items": [{"gtin": "7891000100103", "description": "Cafe", "ncm": "09012100",
               "quantity": 2, "unitPrice": 7.5, "cstIcms": "102"}],
    "payments": [{"method": "01", "value": 15}]
  })");
}

struct Built {
  XmlBase base;
  std::string xml;  // after injetar_tags_reforma
  nfe::XmlDoc doc;
  std::string T(const std::string& xpath) const {
    return nfe::TextAt(doc.root(), xpath).value_or("<none>");
  }
  size_t Count(const std::string& xpath) const { return nfe::FindAll(doc.root(), xpath).size(); }
};

Built Build(const Json& company, const Json& request) {
  NFeBuilder b(company, request);
  Built r;
  r.base = b.gerar_xml_base();
  r.xml = b.injetar_tags_reforma(r.base.xml);
  r.doc = nfe::ParseXml(r.xml);
  return r;
}

std::string ErrorOf(const Json& company, const Json& request) {
  try {
    Build(company, request);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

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
  EXPECT_EQ(DecimalText(Json(0.00001)), "1e-05");
  EXPECT_EQ((D(1.50) * D(3.33)).ToString(), "4.9950");
  for (const Json& bad : {Json("abc"), Json("NaN"), Json("Infinity"), Json(""), Json(true),
                          Json::array(), Json::object()}) {
    EXPECT_THROW(D(bad), nfe::Error) << bad.dump();
  }
}

TEST(CnfTest, DerivedFromTheDocumentId) {
  EXPECT_EQ(gerar_cnf_por_uuid("abc"), "22803570");
  for (const Json& unset : {Json(), Json(""), Json(false), Json(0)}) {
    EXPECT_EQ(gerar_cnf_por_uuid(unset), "12345678");
  }
  EXPECT_EQ(gerar_cnf_por_uuid(Json(7)), gerar_cnf_por_uuid(Json("7")));
  for (const char* id : {"8f14e45f-ceea-467a-9575-7a9d2b3e1c01", "x", "São Paulo"}) {
    std::string c = gerar_cnf_por_uuid(id);
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9]{8}"))) << c;
  }
}

TEST(FonteMemoriaTest, AlwaysAnswersItsOneEntity) {
  auto nota = std::make_shared<nfe::Entidade>();
  FonteMemoria f(nota);
  EXPECT_EQ(f.Listar("Evento", {{"x", "y"}}).at(0), nota);
  f.Limpar();
  EXPECT_EQ(f.Listar("NotaFiscal").size(), 1u);
}

TEST(HeaderTest, IdentificationValues) {
  Json req = Request();
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:ide/nfe:cUF"), "41");
  EXPECT_EQ(b.T("//nfe:ide/nfe:cNF"), "22803570");
  EXPECT_EQ(b.T("//nfe:ide/nfe:mod"), "65");
  EXPECT_EQ(b.T("//nfe:ide/nfe:tpImp"), "4");
  EXPECT_EQ(b.T("//nfe:ide/nfe:tpNF"), "1");
  EXPECT_EQ(b.T("//nfe:ide/nfe:indFinal"), "1");
  EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), "1");
  EXPECT_EQ(b.T("//nfe:ide/nfe:tpAmb"), "2");
  EXPECT_EQ(b.T("//nfe:ide/nfe:cMunFG"), "4106902");
  EXPECT_EQ(b.T("//nfe:ide/nfe:procEmi"), "0");
  EXPECT_EQ(b.Count("//nfe:ide/nfe:dhCont"), 0u);
  // dhEmi: now, with São Paulo's offset from the zone database.
  std::string dh = b.T("//nfe:ide/nfe:dhEmi");
  std::string offset = nfe::Agora().Iso().substr(19);
  EXPECT_TRUE(
      std::regex_match(dh, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{2}:00")));
  EXPECT_EQ(dh.substr(19), offset);
  // The key: Id and cDV agree with a fresh computation.
  std::string id = nfe::Attribute(nfe::FindFirst(b.doc, "//nfe:infNFe"), "Id").value_or("");
  ASSERT_EQ(id.size(), 47u);
  EXPECT_EQ(id.substr(0, 3), "NFe");
  EXPECT_EQ(std::to_string(nfe::DigitoVerificador(id.substr(3, 43))), b.T("//nfe:ide/nfe:cDV"));
  EXPECT_EQ(id.substr(3 + 20, 2), "65");
  EXPECT_EQ(id.substr(3 + 22, 3), "001");
  EXPECT_EQ(id.substr(3 + 25, 9), "000000042");
  EXPECT_EQ(id.substr(3 + 35, 8), "22803570");
  EXPECT_EQ(id.substr(3 + 2, 2), dh.substr(2, 2));
  EXPECT_EQ(id.substr(3 + 4, 2), dh.substr(5, 2));
  EXPECT_EQ(b.base.xml.rfind("<?xml", 0), std::string::npos);
  EXPECT_EQ(b.xml.rfind("<?xml", 0), std::string::npos);
  EXPECT_EQ(b.xml.rfind("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">", 0), 0u);
}

TEST(HeaderTest, ModelTypeOfOperationFinalConsumerAndDestination) {
  struct Case {
    const char* name;
    Json patch;  // merged into the request
    const char* mod;
    const char* tpNF;
    const char* indFinal;
    const char* idDest;
  } cases[] = {
      {"integer model 55",
       {{"model", 55},
        {"customer",
         {{"document", "12345678000195"}, {"address", {{"city", "Curitiba"}, {"state", "PR"}}}}}},
       "55",
       "1",
       "0",
       "1"},
      {"NF-e to another state",
       {{"model", "55"},
        {"customer",
         {{"document", "12345678000195"},
          {"isFinalConsumer", true},
          {"address", {{"city", "São Paulo"}, {"state", "SP"}}}}}},
       "55",
       "1",
       "1",
       "2"},
      {"NFC-e to another state",
       {{"customer",
         {{"document", "12345678909"}, {"address", {{"city", "São Paulo"}, {"state", "SP"}}}}}},
       "65",
       "1",
       "0",
       "1"},
      {"tipoSaida false", {{"tipoSaida", false}}, "65", "0", "1", "1"},
      {"tipoSaida null", {{"tipoSaida", nullptr}}, "65", "0", "1", "1"},
      {"tipoSaida true", {{"tipoSaida", true}}, "65", "1", "1", "1"},
      {"customer without isFinalConsumer", {{"customer", {{"name", "Ana"}}}}, "65", "1", "0", "1"},
  };
  for (const auto& c : cases) {
    Json req = Request();
    req.update(c.patch);
    Built b = Build(Company(), req);
    EXPECT_EQ(b.T("//nfe:ide/nfe:mod"), c.mod) << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:tpImp"), std::string(c.mod) == "65" ? "4" : "1") << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:tpNF"), c.tpNF) << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:indFinal"), c.indFinal) << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), c.idDest) << c.name;
    EXPECT_EQ(b.Count("//nfe:IPI"), std::string(c.mod) == "55" ? 1u : 0u) << c.name;
  }
}

TEST(EmitterTest, TradeNameStateAndDefaults) {
  const std::string long_name = "COMERCIO DE ALIMENTOS E BEBIDAS SAO JOAO LTDA";  // 45 chars
  struct Case {
    Json trade;
    const char* expected;
  } cases[] = {{"", "COMERCIO DE ALIMENTOS E BEBIDA"},
               {"A", "COMERCIO DE ALIMENTOS E BEBIDA"},
               {"AB", "AB"},
               {" Loja do Centro de Curitiba e Regiao Metropolitana ",
                "Loja do Centro de Curitiba e Regiao Metropolitana"}};
  for (const auto& c : cases) {
    Json company = Company();
    company["name"] = "  " + long_name + " ";
    company["nome_fantasia"] = c.trade;
    Built b = Build(company, Request());
    EXPECT_EQ(b.T("//nfe:emit/nfe:xNome"), long_name);
    EXPECT_EQ(b.T("//nfe:emit/nfe:xFant"), c.expected) << c.trade.dump();
  }
  // No state anywhere: PR for cUF and for the emitter's UF; defaults fill the address.
  Json company = Company();
  company["address"] = {{"city", "Curitiba"}};
  company.erase("uf");
  Built b = Build(company, Request());
  EXPECT_EQ(b.T("//nfe:ide/nfe:cUF"), "41");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:UF"), "PR");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:xLgr"), "Rua Principal");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:nro"), "S/N");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:xBairro"), "Centro");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:CEP"), "80000000");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:cMun"), "4106902");  // looked up, no ibgeCode
  EXPECT_EQ(b.T("//nfe:emit/nfe:CRT"), "1");
  // An emitter in São Paulo without ibgeCode gets its code from the table.
  company = Company();
  company["address"] = {{"city", "SAO PAULO"}, {"state", "SP"}};
  b = Build(company, Request());
  EXPECT_EQ(b.T("//nfe:ide/nfe:cUF"), "35");
  EXPECT_EQ(b.T("//nfe:ide/nfe:cMunFG"), "3550308");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:cMun"), "3550308");
  // A city the table does not know stops the build, naming city and state.
  company["address"] = {{"city", "Cidade Inventada"}, {"state", "SP"}};
  std::string err = ErrorOf(company, Request());
  EXPECT_NE(err.find("Cidade Inventada"), std::string::npos) << err;
  EXPECT_NE(err.find("SP"), std::string::npos) << err;
}

TEST(RecipientTest, ShapesNamesAndDocuments) {
  const std::string hom = "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";
  struct Case {
    const char* name;
    Json patch;
    bool has_dest;
    const char* doc_tag;
    const char* xNome;
    const char* xMun;
  } cases[] = {
      {"anonymous NFC-e", Json::object(), false, "", "", ""},
      {"empty document", {{"customer", {{"document", ""}, {"name", "Ana"}}}}, false, "", "", ""},
      {"null document", {{"customer", {{"document", nullptr}}}}, false, "", "", ""},
      {"CPF, homologation",
       {{"customer", {{"document", "12345678909"}, {"name", "Ana"}}}},
       true,
       "CPF",
       hom.c_str(),
       "<none>"},
      {"CPF, production",
       {{"environment", 1}, {"customer", {{"document", "12345678909"}, {"name", "Ana"}}}},
       true,
       "CPF",
       "Ana",
       "<none>"},
      {"production, no name",
       {{"environment", "1"}, {"customer", {{"document", "12345678909"}}}},
       true,
       "CPF",
       "CONSUMIDOR",
       "<none>"},
      {"14 characters",
       {{"customer",
         {{"document", "12345678000195"}, {"address", {{"city", "Londrina"}, {"state", "PR"}}}}}},
       true,
       "CNPJ",
       hom.c_str(),
       "Londrina"},
      {"12 characters",
       {{"customer", {{"document", "123456789012"}}}},
       true,
       "CNPJ",
       hom.c_str(),
       "<none>"},
  };
  for (const auto& c : cases) {
    Json req = Request();
    req.update(c.patch);
    Built b = Build(Company(), req);
    ASSERT_EQ(b.Count("//nfe:dest"), c.has_dest ? 1u : 0u) << c.name;
    // The document had a recipient before the post-processing removed it.
    EXPECT_NE(b.base.xml.find("<dest>"), std::string::npos) << c.name;
    if (!c.has_dest) {
      EXPECT_NE(b.base.xml.find("<CPF>00000000000</CPF>"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(b.Count(std::string("//nfe:dest/nfe:") + c.doc_tag), 1u) << c.name;
    EXPECT_EQ(b.T("//nfe:dest/nfe:xNome"), c.xNome) << c.name;
    EXPECT_EQ(b.T("//nfe:enderDest/nfe:xMun"), c.xMun) << c.name;
    EXPECT_EQ(b.T("//nfe:dest/nfe:indIEDest"), "9") << c.name;
  }
  // An NFC-e recipient whose address lacks a city is identified without an
  // address: no invented one, and an internal operation.
  Json req = Request();
  req["environment"] = 1;
  req["customer"] = {{"document", "12345678909"},
                     {"name", "Maria"},
                     {"address", {{"state", "SP"}, {"street", "Rua B"}}}};
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:dest/nfe:CPF"), "12345678909");
  EXPECT_EQ(b.T("//nfe:dest/nfe:xNome"), "Maria");
  EXPECT_EQ(b.Count("//nfe:enderDest"), 0u);
  EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), "1");
  // A full address in another state has no place in an in-person NFC-e; in
  // the store's own state it is written.
  for (const char* state : {"SP", "PR"}) {
    req["customer"]["address"] = {{"state", state}, {"city", "Londrina"}, {"street", "Rua B"}};
    b = Build(Company(), req);
    EXPECT_EQ(b.Count("//nfe:enderDest"), std::string(state) == "PR" ? 1u : 0u) << state;
    EXPECT_EQ(b.T("//nfe:dest/nfe:CPF"), "12345678909");
    EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), "1");
  }
}

TEST(RecipientTest, NfeRequiresDocumentAndAddress) {
  Json req = Request();
  req["model"] = "55";
  EXPECT_EQ(ErrorOf(Company(), req),
            "Destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  req["customer"] = {{"document", "12345678000195"}, {"address", {{"city", "Curitiba"}}}};
  EXPECT_EQ(ErrorOf(Company(), req),
            "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  // City and state without street: the build goes on; the layout's required
  // street, number and district are filled in by the serializer.
  req["customer"]["address"] = {{"city", "Curitiba"}, {"state", "PR"}, {"zipcode", "80010000"}};
  req["customer"]["ie"] = "9012345678";
  req["customer"]["indIEDest"] = "1";
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:enderDest/nfe:xLgr"), "Não Informado");
  EXPECT_EQ(b.T("//nfe:enderDest/nfe:CEP"), "80010000");
  EXPECT_EQ(b.T("//nfe:dest/nfe:IE"), "9012345678");
  EXPECT_EQ(b.T("//nfe:dest/nfe:indIEDest"), "1");
  // An unknown recipient city stops the build, naming it.
  req["customer"]["address"] = {{"city", "Atlantida"}, {"state", "PR"}};
  EXPECT_NE(ErrorOf(Company(), req).find("'Atlantida' (UF PR)"), std::string::npos);
}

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
  EXPECT_EQ(b.T("//nfe:det[2]/nfe:prod/nfe:xProd"), "Acucar");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:qCom"), "1.555");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:vProd"), "15.55");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:CFOP"), "5405");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:CEST"), "1700100");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:uTrib"), "KG");
  EXPECT_EQ(b.T("//nfe:det[1]//nfe:orig"), "2");
  EXPECT_EQ(b.T("//nfe:det[1]/nfe:prod/nfe:NCM"), "00000000");
  EXPECT_EQ(b.T("//nfe:det[2]/nfe:prod/nfe:cProd"), "SEM GTIN");
  EXPECT_EQ(b.T("//nfe:det[2]/nfe:prod/nfe:cEAN"), "SEM GTIN");
  EXPECT_EQ(b.T("//nfe:det[2]/nfe:prod/nfe:CFOP"), "5102");
  EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vProd"), "30.55");
  EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vNF"), "30.55");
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
      "ibsValue": 0.15, "cbsValue": 0.90, "cClassTrib": "000001", "cstIcms": "102"}])");
  req["payments"] = Json::array();
  const Json company = Company();  // the builder keeps references
  NFeBuilder builder(company, req);
  Totais t = builder.calcular_totais();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : t.entradas()) got.emplace_back(k, v.ToString(2));
  std::vector<std::pair<std::string, std::string>> want = {
      {"vProd", "15.00"}, {"vICMS", "2.70"}, {"vPIS", "0.00"}, {"vCOFINS", "0.00"},
      {"vIBS", "0.15"},   {"vCBS", "0.90"},  {"vNF", "16.05"}};
  EXPECT_EQ(got, want);
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:IBSCBS/nfe:CST"), "000");
  EXPECT_EQ(b.T("//nfe:IBSCBS/nfe:cClassTrib"), "000001");
  EXPECT_EQ(b.T("//nfe:det/nfe:imposto/nfe:vTotTrib"), "3.75");
  EXPECT_EQ(b.T("//nfe:ICMSTot/nfe:vTotTrib"), "3.75");
  // The payments balance against the note total, without IBS and CBS.
  EXPECT_EQ(b.T("//nfe:detPag/nfe:vPag"), "15.00");
  // Empty item list: zeros.
  req["items"] = Json::array();
  for (const auto& [k, v] : NFeBuilder(Company(), req).calcular_totais().entradas()) {
    EXPECT_EQ(v.ToString(), "0.00") << k;
  }
  req["items"] = Json::parse(R"([{"quantity": 1, "unitPrice": 1, "cClassTrib": "12345"}])");
  EXPECT_NE(ErrorOf(Company(), req).find("cClassTrib inválido"), std::string::npos);
}

TEST(TransportTest, ModalityCarrierAndVolumes) {
  const Json carrier = {
      {"name", "TRANSPORTES LTDA"},
      {"document", "33333333000191"},
      {"ie", "1234567890"},
      {"address", {{"street", "Rod. BR-116, km 1"}, {"state", "PR"}, {"city", "Curitiba"}}}};
  const Json volumes = Json::parse(R"([{"quantity": 2, "species": "CAIXA", "netWeight": 10.5,
      "grossWeight": "11.25"}, {"species": "PALETE"}])");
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
    if (!c.freight.is_null()) req["freight"] = c.freight;
    Built b = Build(Company(), req);
    EXPECT_EQ(b.T("//nfe:transp/nfe:modFrete"), c.modFrete) << c.name;
    EXPECT_EQ(b.Count("//nfe:transporta"), c.carriers) << c.name;
    EXPECT_EQ(b.Count("//nfe:vol"), c.vols) << c.name;
    if (c.vols == 2) {
      EXPECT_EQ(b.T("//nfe:transporta/nfe:CNPJ"), "33333333000191");
      EXPECT_EQ(b.T("//nfe:transporta/nfe:xEnder"), "Rod. BR-116, km 1");
      EXPECT_EQ(b.T("//nfe:vol[1]/nfe:qVol"), "2");
      EXPECT_EQ(b.T("//nfe:vol[1]/nfe:pesoL"), "10.500");
      EXPECT_EQ(b.T("//nfe:vol[1]/nfe:pesoB"), "11.250");
      EXPECT_EQ(b.T("//nfe:vol[2]/nfe:qVol"), "1");
      EXPECT_EQ(b.T("//nfe:vol[2]/nfe:esp"), "PALETE");
      EXPECT_EQ(b.Count("//nfe:vol[2]/nfe:pesoL"), 0u);
    }
  }
  // An 11-digit carrier document is handed over as a CNPJ; the layout can
  // only carry 11 digits as a CPF, so that is how it is written.
  Json req = Request();
  req["freight"] = {{"modFrete", 1}, {"carrier", {{"name", "JOAO"}, {"document", "12345678909"}}}};
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:transporta/nfe:CPF"), "12345678909");
  EXPECT_EQ(b.Count("//nfe:transporta/nfe:IE"), 0u);
}

TEST(PaymentsTest, EntriesRemainderAndChange) {
  struct Case {
    const char* name;
    Json items;  // null: the default 15.00 sale
    Json payments;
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
    if (c.payments.is_null())
      req.erase("payments");
    else
      req["payments"] = c.payments;
    Built b = Build(Company(), req);
    std::vector<std::string> got;
    for (xmlNodePtr p : nfe::FindAll(b.doc.root(), "//nfe:detPag")) {
      got.push_back(nfe::TextAt(p, "nfe:tPag").value_or("") + " " +
                    nfe::TextAt(p, "nfe:vPag").value_or(""));
    }
    EXPECT_EQ(got, c.entries) << c.name;
    EXPECT_EQ(b.T("//nfe:vTroco"), c.vTroco) << c.name;
    if (c.entries.back().rfind("99", 0) == 0) {
      EXPECT_EQ(b.T("//nfe:detPag[last()]/nfe:xPag"), "Pagamento futuro") << c.name;
    }
  }
  // Payments minus change equal vNF to the cent, with the note total the
  // document writes: vProd rounded per item.
  Json req = Request();
  req["items"] = Json::parse(R"([{"quantity": 1.50, "unitPrice": 6.67}])");
  req["payments"] = Json::parse(R"([{"value": 10.02}])");
  const Json company = Company();  // the builder keeps references
  NFeBuilder builder(company, req);
  auto nota = builder._montar_dados_basicos();
  builder._adicionar_emitente(*nota);
  const nfe::Decimal total = builder._adicionar_itens(*nota);
  EXPECT_EQ(total.ToString(), "10.01");
  builder._adicionar_pagamentos(*nota, total);
  EXPECT_EQ(nota->troco().ToString(), "0.01");
}

TEST(PaymentsTest, CardData) {
  struct Case {
    Json payment;
    const char* tpIntegra;  // "" when no card group
    const char* tBand;
    bool cnpj;
  } cases[] = {
      {{{"method", 3}, {"value", 15}}, "2", "99", false},
      {{{"method", "04"}, {"value", 15}, {"brand", "1"}}, "2", "01", false},
      {{{"method", "17"},
        {"value", 15},
        {"integration", 1},
        {"cnpj", "44444444000191"},
        {"auth", "AUT123"}},
       "1",
       "99",
       true},
      {{{"method", "03"}, {"value", 15}, {"integration", "1"}, {"auth", "AUT123"}},
       "1",
       "99",
       false},
      {{{"method", "01"}, {"value", 15}, {"integration", 1}, {"cnpj", "44444444000191"}},
       "",
       "",
       false},
  };
  for (const auto& c : cases) {
    Json req = Request();
    req["payments"] = Json::array({c.payment});
    Built b = Build(Company(), req);
    if (!*c.tpIntegra) {
      EXPECT_EQ(b.Count("//nfe:card"), 0u);
      continue;
    }
    EXPECT_EQ(b.T("//nfe:card/nfe:tpIntegra"), c.tpIntegra) << c.payment.dump();
    EXPECT_EQ(b.T("//nfe:card/nfe:tBand"), c.tBand) << c.payment.dump();
    EXPECT_EQ(b.Count("//nfe:card/nfe:CNPJ"), c.cnpj ? 1u : 0u) << c.payment.dump();
    EXPECT_EQ(b.Count("//nfe:card/nfe:cAut"), c.cnpj ? 1u : 0u) << c.payment.dump();
  }
}

TEST(TechnicalResponsibleTest, CsrtHashAndIdentifier) {
  Json company = Company();
  company["developer"]["idCsrt"] = 1;
  company["developer"]["csrt"] = "G8063VRTNDMO886SFNK5LDUDEI24XJ22YIPO";
  Built b = Build(company, Request());
  std::string key = nfe::Attribute(nfe::FindFirst(b.doc, "//nfe:infNFe"), "Id")->substr(3);
  std::string input = company["developer"]["csrt"].get<std::string>() + key;
  unsigned char md[20];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  std::string expected = nfe::Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:hashCSRT"), expected);
  EXPECT_EQ(expected.size(), 28u);
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:idCSRT"), "01");
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:CNPJ"), "22222222000191");
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:fone"), "4133334444");
  // A contingency build hashes its own key.
  Json req = Request();
  req.update(
      {{"formaEmissao", "9"},
       {"isContingency", true},
       {"justificativaContingencia", "Falha de comunicacao com a SEFAZ no momento da emissao"}});
  Built c = Build(company, req);
  EXPECT_NE(c.T("//nfe:infRespTec/nfe:hashCSRT"), expected);

  company["developer"].erase("csrt");
  b = Build(company, Request());
  EXPECT_EQ(b.T("//nfe:infRespTec/nfe:idCSRT"), "01");
  EXPECT_EQ(b.Count("//nfe:infRespTec/nfe:hashCSRT"), 0u);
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

TEST(TechnicalResponsibleTest, WriterGivesTextOrElement) {
  nfe::ResponsavelTecnico r{"22222222000191", "Suporte", "", "4133334444", "7", "abc="};
  FonteMemoria fonte(std::make_shared<nfe::Entidade>());
  SerializacaoQuelta s(fonte, true, std::nullopt, tabela_municipios());
  auto text = std::get<std::string>(s.SerializarResponsavelTecnico(r));
  EXPECT_EQ(text,
            "<infRespTec>\n  <CNPJ>22222222000191</CNPJ>\n  <xContato>Suporte</xContato>\n"
            "  <email></email>\n  <fone>4133334444</fone>\n  <idCSRT>07</idCSRT>\n"
            "  <hashCSRT>abc=</hashCSRT>\n</infRespTec>");
  r.idCSRT = "";
  r.hashCSRT.reset();
  auto element = std::get<nfe::XmlDoc>(s.SerializarResponsavelTecnico(r, "respTec", false));
  EXPECT_EQ(nfe::SerializeXml(element),
            "<respTec><CNPJ>22222222000191</CNPJ><xContato>Suporte</xContato><email></email>"
            "<fone>4133334444</fone></respTec>");
}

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
  struct Case {
    Json patch;
    bool contingency;
  } cases[] = {
      {{{"formaEmissao", "9"}, {"isContingency", true}, {"justificativaContingencia", just}}, true},
      {{{"isContingency", false}, {"justificativaContingencia", just}}, false},
      {{{"isContingency", true}}, false},
  };
  for (const auto& c : cases) {
    Json r = Request();
    r.update(c.patch);
    Built bc = Build(Company(), r);
    EXPECT_EQ(bc.Count("//nfe:ide/nfe:dhCont"), c.contingency ? 1u : 0u) << c.patch.dump();
    if (c.contingency) {
      EXPECT_EQ(bc.T("//nfe:ide/nfe:xJust"), just);
      EXPECT_EQ(bc.T("//nfe:ide/nfe:tpEmis"), "9");
    }
  }
  const Json company = Company(), request = Request();
  NFeBuilder builder(company, request);
  EXPECT_THROW(builder.injetar_tags_reforma("<NFe><infNFe>"), nfe::Error);
  // When the export's root is the NFe element itself, that element is the text.
  EXPECT_EQ(builder.injetar_tags_reforma(
                "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><dest/></NFe>"),
            "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>");
  EXPECT_EQ(utf8_valido("a\xff"
                        "b\xc3\xa9"),
            "a\xEF\xBF\xBD"
            "b\xc3\xa9");
}

}  // namespace
}  // namespace korvana::builders
