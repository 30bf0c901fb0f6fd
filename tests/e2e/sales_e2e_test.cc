// Realistic sales through "POST /api/fiscal/emit" against the fake SEFAZ and
// its business rules (key, totals, vProd = qCom x vUnCom, payments = vNF,
// destination, QR code): each one must be authorized, and the authorized
// document must pass the official schema (xmllint) and its signature
// xmlsec1 --verify. The answer's totals must be the document's.
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/nfe/builders/aliquotas_ibs_cbs.h"
#include "tests/e2e/e2e_test_base.h"
#include "toolkit/data_hora.h"
#include "toolkit/decimal.h"
#include "toolkit/texto_nfe.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using SalesE2ETest = E2ETest;

// Stores of the first company's certificate and CNPJ in other states and
// under the normal tax regime, registered once per test process.
struct Store {
  // The companyId it is registered under, which SaleOf puts in a sale.
  const char* id;
  const char* state;
  const char* city;
  // Municipality code; its first two digits are the state's code, so 3550308 goes with cUF 35.
  const char* ibge;
  const char* ie;  // valid for the state (SEFAZ checks its digits)
  // Tax regime: 1 for the Simples Nacional, whose items take a three-digit CSOSN, 3 for the normal
  // regime, whose items take a two-digit CST.
  int crt;
};
// loja-sp and loja-sp-normal differ only in id and regime, which lets a test choose the regime
// without changing state.
const Store kStores[] = {
    {"loja-sp", "SP", "São Paulo", "3550308", "110042490114", 1},
    {"loja-mg", "MG", "Belo Horizonte", "3106200", "0623079040081", 1},
    {"loja-rs", "RS", "Porto Alegre", "4314902", "2243658792", 1},
    {"loja-normal", "PR", "Curitiba", "4106902", "9044016688", 3},
    {"loja-rj-normal", "RJ", "Rio de Janeiro", "3304557", "99999993", 3},
    {"loja-sp-normal", "SP", "São Paulo", "3550308", "110042490114", 3},
};

// The flag is set only after the agent has accepted the stores, so a failed registration is tried
// again by the next test that asks for it. The ASSERT leaves this function alone, not the calling
// test, which then goes on with the failure recorded.
void RegisterStores(AgentHarness& agent) {
  static bool done = false;
  if (done) return;
  const Company& a = agent.loja_a();
  Json companies = Json::array();
  for (const Store& s : kStores) {
    Json store = StoreRecord(a, s.id, s.state, s.crt);
    store["ie"] = s.ie;
    store["address"] = {{"zipcode", "01310100"}, {"street", "Avenida Central"},
                        {"number", "500"},       {"district", "Centro"},
                        {"city", s.city},        {"state", s.state},
                        {"ibgeCode", s.ibge}};
    // Without a default CFOP in the store's record, the CFOP of a document is the one its item
    // sends.
    store["fiscalDefaults"].erase("defaultCfop");
    companies.push_back(store);
  }
  // One request carries all the stores.
  Json body = InitBodyFor(companies);
  Answer r = agent.Post("/api/fiscal/init", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  done = true;
}

// Quantity and price are Json so that a test can send a number or a decimal text; a text such as
// "39.9012345678" keeps its places without passing through a double. The tax codes suit a Simples
// Nacional store, so a sale of a normal regime store must replace cstIcms.
Json Item(const std::string& description, Json quantity, Json price) {
  return {{"gtin", "SEM GTIN"}, {"description", description}, {"ncm", "08081000"},
          {"cfop", "5102"},     {"quantity", quantity},       {"unit", "KG"},
          {"unitPrice", price}, {"cstIcms", "102"},           {"cstPis", "49"},
          {"cstCofins", "49"}};
}

std::string T(const nfe::XmlDoc& doc, const std::string& xpath) {
  return nfe::TextAt(doc.root(), xpath).value_or("<none>");
}

// The authorized document of a sale, checked with the schema, xmlsec1 and
// the balance of its totals and payments.
nfe::XmlDoc Authorize(AgentHarness& agent, const Json& sale, Json* answer = nullptr) {
  Answer a = agent.Post("/api/fiscal/emit", sale);
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "authorized") << a.body.dump();
  // Copied before the status is looked at, so the caller has the answer of a refused sale too.
  if (answer) *answer = a.body;
  // The failure is already recorded above; the empty document lets the caller go on, and a caller
  // that loops can test for it.
  if (a.body["status"] != "authorized") return nfe::XmlDoc();
  const std::string xml = FromBase64(a.body["xmlBase64"]);
  // The tools read the document from a file, which lives in a directory of this call's own.
  testing::TempDir dir;
  testing::WriteFile(dir / "proc.xml", xml);
  auto schema = testing::RunCommand(
      {"xmllint", "--noout", "--schema",
       testing::SourcePath("data/schemas/PL_010_V1.30/procNFe_v4.00.xsd"), dir / "proc.xml"});
  EXPECT_EQ(schema.exit_code, 0) << schema.err;
  // xmlsec1 reads the file without a schema, so it must be told that Id of infNFe is an
  // identifier; otherwise the signature's reference to it cannot be resolved. The first company's
  // certificate serves for the other stores too, as they are registered with it.
  auto sig = testing::RunCommand({"xmlsec1", "--verify", "--id-attr:Id", "infNFe",
                                  "--trusted-pem", agent.loja_a().cert.cert_pem_path,
                                  dir / "proc.xml"});
  EXPECT_EQ(sig.exit_code, 0) << sig.err;

  nfe::XmlDoc doc = nfe::ParseXml(xml);
  using nfe::Decimal;
  const Decimal vnf = Decimal::Parse(T(doc, "//nfe:ICMSTot/nfe:vNF"));
  Decimal paid;
  for (xmlNodePtr p : nfe::FindAll(doc.root(), "//nfe:detPag")) {
    // A payment without vPag is handed to the parser as a text that is no number, rather than as a
    // zero amount.
    paid += Decimal::Parse(nfe::TextAt(p, "nfe:vPag").value_or("x"));
  }
  // What was paid less the change must be vNF: 100.00 paid with 10.81 of change goes with 49.28 +
  // 39.91 = 89.19.
  EXPECT_EQ(paid - Decimal::Parse(T(doc, "//nfe:vTroco")), vnf) << sale.dump();
  // vNFTot is in the document only when it carries the IBS/CBS totals. Where present it is the
  // answer's total (10.10 for a vNF of 10.00 with 0.10 of the new taxes); otherwise vNF is.
  const std::string tot = T(doc, "//nfe:total/nfe:vNFTot");
  EXPECT_EQ(a.body["totals"]["totalDocument"].get<double>(),
            Decimal::Parse(tot == "<none>" ? vnf.ToString() : tot).ToDouble());
  EXPECT_EQ(a.body["totals"]["totalProducts"].get<double>(),
            Decimal::Parse(T(doc, "//nfe:ICMSTot/nfe:vProd")).ToDouble());
  return doc;
}

// Starts from the first company's sample sale and changes only the company, which works because
// the stores share its certificate and CNPJ.
Json SaleOf(AgentHarness& agent, const char* company, const std::string& model = "65") {
  Json sale = agent.Sale(agent.loja_a(), model);
  sale["companyId"] = company;
  return sale;
}

// Follows rounding from item to change: each vProd is rounded to cents by itself, the totals add
// the rounded values, and the change is what was paid less that sum. The expected texts are worked
// out by hand, so they do not lean on the agent's own arithmetic.
TEST_F(SalesE2ETest, WeighedGoodsManyItemsAndPayments) {
  // Quantities with 3 and 4 places and prices with 10 are written as sold.
  Json sale = agent_->Sale(agent_->loja_a());
  sale["items"] = {Item("Maçã fuji", 1.235, "39.9012345678"), Item("Queijo", "0.7545", 52.9)};
  // 100.00 less 49.28 and 39.91 leaves the 10.81 of change expected below.
  sale["payments"] = {{{"method", "01"}, {"value", 100}}};
  nfe::XmlDoc doc = Authorize(*agent_, sale);
  EXPECT_EQ(T(doc, "//nfe:det[1]/nfe:prod/nfe:qCom"), "1.235");
  EXPECT_EQ(T(doc, "//nfe:det[1]/nfe:prod/nfe:vUnCom"), "39.9012345678");
  EXPECT_EQ(T(doc, "//nfe:det[1]/nfe:prod/nfe:vProd"), "49.28");  // 49.27802...
  EXPECT_EQ(T(doc, "//nfe:det[2]/nfe:prod/nfe:qTrib"), "0.7545");
  EXPECT_EQ(T(doc, "//nfe:det[2]/nfe:prod/nfe:vProd"), "39.91");  // 39.91305
  EXPECT_EQ(T(doc, "//nfe:vTroco"), "10.81");

  // 120 items paid by card.
  sale = agent_->Sale(agent_->loja_a());
  sale["items"] = Json::array();
  // 120 x 1.99 = 238.80, the exact amount of the card payment, so a cent lost or gained over the
  // many items would show.
  for (int i = 0; i < 120; ++i) sale["items"].push_back(Item("Item " + std::to_string(i), 1, 1.99));
  sale["payments"] = {{{"method", "03"}, {"value", 238.80}}};
  doc = Authorize(*agent_, sale);
  EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:det").size(), 120u);
  EXPECT_EQ(T(doc, "//nfe:vTroco"), "0.00");

  // PIX, debit card and cash with change.
  sale = agent_->Sale(agent_->loja_a());
  sale["items"] = {Item("Carne", "2.347", 45.9)};  // 107.7273 -> 107.73
  // 50 + 30 + 30 = 110.00 against 107.73 leaves 2.27, less than the cash part, so the change can
  // come out of the cash.
  sale["payments"] = {{{"method", "17"}, {"value", 50}},
                      {{"method", "04"}, {"value", 30}},
                      {{"method", "01"}, {"value", 30}}};
  doc = Authorize(*agent_, sale);
  EXPECT_EQ(T(doc, "//nfe:vTroco"), "2.27");
  // None of the three methods may end up as 99, the code for other means of payment.
  EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:detPag[nfe:tPag='99']").size(), 0u);

  // A payment covering the rounded vNF exactly: 1.50 x 6.67 = 10.005.
  sale = agent_->Sale(agent_->loja_a());
  // The exact half cent decides this case: rounded up, vNF equals the 10.01 paid; cut to 10.00,
  // there would be a cent of change.
  sale["items"] = {Item("Tomate", 1.5, 6.67)};
  sale["payments"] = {{{"method", "01"}, {"value", 10.01}}};
  doc = Authorize(*agent_, sale);
  EXPECT_EQ(T(doc, "//nfe:vNF"), "10.01");
  EXPECT_EQ(T(doc, "//nfe:vTroco"), "0.00");
  EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:detPag").size(), 1u);
}

TEST_F(SalesE2ETest, TextsAreMadeSchemaSafe) {
  const std::string long_text(200, 'x');
  Json sale = agent_->Sale(agent_->loja_a(), "55");
  // In homologation the recipient's name gives way to a fixed text by SEFAZ's rules, so the sale
  // is sent as production (tpAmb 1) to see its own texts in the document.
  sale["environment"] = 1;
  // The first literal is split before "do" because a hexadecimal escape takes every hex digit that
  // follows, and the d would become part of \xAD.
  sale["items"] = {
      Item("Caf\xC3\xA9\ttorrado\nmo\xC3\xAD" "do   ", 1, 10),
      Item("\xE2\x80\x9C" "Ma\xC3\xA7\xC3\xA3\xE2\x80\x9D \xE2\x80\x93 10 \xE2\x82\xAC\xE2\x84\xA2 "
           "\xF0\x9F\x8D\x8E\xE2\x80\xA6",
           1, 5),
      Item(long_text, 1, 1)};
  sale["customer"]["name"] = "Jos\xC3\xA9 \xF0\x9F\x98\x80 da Silva  ";
  sale["customer"]["address"]["street"] = "Rua das Flores\t  ";
  // 10 + 5 + 1, the exact total of the three items.
  sale["payments"] = {{{"method", "01"}, {"value", 16}}};
  nfe::XmlDoc doc = Authorize(*agent_, sale);
  // The tab and the line break each become a space, and the spaces at the end go.
  EXPECT_EQ(T(doc, "//nfe:det[1]/nfe:prod/nfe:xProd"), "Café torrado moído");
  // Curly quotes, the dash, the euro sign, the trade mark sign and the ellipsis get plain
  // equivalents; the emoji has none and is dropped.
  EXPECT_EQ(T(doc, "//nfe:det[2]/nfe:prod/nfe:xProd"), "\"Maçã\" - 10 EURTM ...");
  // 200 characters are cut to 120, the longest xProd the schema takes.
  EXPECT_EQ(T(doc, "//nfe:det[3]/nfe:prod/nfe:xProd"), std::string(120, 'x'));
  // Dropping the emoji leaves the spaces from both of its sides, and they are not merged into one.
  EXPECT_EQ(T(doc, "//nfe:dest/nfe:xNome"), "José  da Silva");
  EXPECT_EQ(T(doc, "//nfe:enderDest/nfe:xLgr"), "Rua das Flores");
}

TEST_F(SalesE2ETest, NfceWithCpfAndNoAddressInFourStates) {
  RegisterStores(*agent_);
  const struct {
    const char* company;
    const char* cuf;
    int environment;
  } cases[] = {{"loja-sp", "35", 2}, {"loja-mg", "31", 2}, {"loja-rs", "43", 1},
               {nullptr, "41", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cuf);
    // A null company stands for the first one, which is in Paraná (cUF 41) and needs no
    // registration here.
    Json sale = c.company ? SaleOf(*agent_, c.company) : agent_->Sale(agent_->loja_a());
    sale["environment"] = c.environment;
    // Replaces the sample's customer as a whole, so no address is left over from it.
    sale["customer"] = {{"document", "12345678909"}, {"name", "Cliente"}};
    nfe::XmlDoc doc = Authorize(*agent_, sale);
    EXPECT_EQ(T(doc, "//nfe:ide/nfe:cUF"), c.cuf);
    // 1 marks an operation inside the state: with no address given, the buyer at the counter
    // counts as local.
    EXPECT_EQ(T(doc, "//nfe:ide/nfe:idDest"), "1");
    EXPECT_EQ(T(doc, "//nfe:ide/nfe:tpAmb"), std::to_string(c.environment));
    EXPECT_EQ(T(doc, "//nfe:dest/nfe:CPF"), "12345678909");
    EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:enderDest").size(), 0u);
  }
  // A tourist's address from another state is left out of an in-person NFC-e.
  Json sale = SaleOf(*agent_, "loja-sp");
  sale["customer"] = {{"document", "12345678909"},
                      {"address", {{"city", "Curitiba"}, {"state", "PR"}, {"street", "Rua A"}}}};
  nfe::XmlDoc doc = Authorize(*agent_, sale);
  // With an address in PR and a store in SP the sale could look interstate; it must still be
  // authorized, and without the address group.
  EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:enderDest").size(), 0u);
}

TEST_F(SalesE2ETest, TaxSubstitutionReducedBaseAndIbsCbs) {
  RegisterStores(*agent_);
  // The substitution values belong together: 18% of the base of 13.00 is 2.34, less the 1.80 of
  // the item's own ICMS (18% of 10.00) gives 0.54.
  const Json st = {{"icmsStBase", 13}, {"icmsStRate", 18}, {"icmsStValue", 0.54}};
  const struct {
    const char* company;  // nullptr: the first company (Simples Nacional)
    const char* code;
    Json values;
    // Listed instead of being built from the code, because codes can share a group: CSOSN 203 is
    // written in ICMSSN202.
    const char* group;
    // Serves as the switch too: any value but "0.00" makes the loop add the substitution fields
    // and raise the payment.
    const char* vST;
  } cases[] = {
      {"loja-normal", "20", {{"icmsBase", 8}, {"icmsRate", 18}, {"icmsValue", 1.44}}, "ICMS20",
       "0.00"},
      {"loja-normal", "10", {{"icmsBase", 10}, {"icmsRate", 18}, {"icmsValue", 1.8}}, "ICMS10",
       "0.54"},
      {"loja-normal", "30", Json::object(), "ICMS30", "0.54"},
      {"loja-normal",
       "70",
       {{"icmsBase", 8}, {"icmsRate", 18}, {"icmsValue", 1.44}, {"icmsReduction", 20}},
       "ICMS70",
       "0.54"},
      {"loja-normal",
       "60",
       {{"icmsStRetBase", 9}, {"icmsStRetRate", 18}, {"icmsStRetValue", 0.3}},
       "ICMS60",
       "0.00"},
      {nullptr, "201", {{"icmsCreditRate", 1.25}, {"icmsCreditValue", 0.13}}, "ICMSSN201", "0.54"},
      {nullptr, "202", Json::object(), "ICMSSN202", "0.54"},
      {nullptr, "203", Json::object(), "ICMSSN202", "0.54"},
      {nullptr,
       "500",
       {{"icmsStRetBase", 9}, {"icmsStRetRate", 18}, {"icmsStRetValue", 0.3}},
       "ICMSSN500",
       "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Json sale = c.company ? SaleOf(*agent_, c.company) : agent_->Sale(agent_->loja_a());
    Json item = Item("Produto com ST", 1, 10);
    item["cstIcms"] = c.code;
    item["cest"] = "0300100";  // goods under tax substitution carry their CEST
    // Sold as substituted (the tax withheld before): CFOP 5405 in an NFC-e.
    if (std::string(c.code) == "60" || std::string(c.code) == "500") item["cfop"] = "5405";
    // update() overwrites fields of the same name, so what a case lists wins over the defaults of
    // Item.
    item.update(c.values);
    const bool with_st = std::string(c.vST) != "0.00";
    if (with_st) item.update(st);
    sale["items"] = {item};
    // Substitution tax is charged on top of the goods, so the customer pays 10.00 + 0.54; tax
    // withheld earlier (codes 60 and 500) adds nothing.
    sale["payments"] = {{{"method", "01"}, {"value", with_st ? 10.54 : 10}}};
    nfe::XmlDoc doc = Authorize(*agent_, sale);
    const std::string g = std::string("//nfe:ICMS/nfe:") + c.group;
    // An ASSERT, since the paths below read inside this group and would only add further failures
    // without it.
    ASSERT_EQ(nfe::FindAll(doc.root(), g).size(), 1u);
    EXPECT_EQ(T(doc, "//nfe:ICMSTot/nfe:vST"), c.vST);
    if (with_st) {
      EXPECT_EQ(T(doc, g + "/nfe:vBCST"), "13.00");
    }
    // Unlike the CST 70 case, this one sends no icmsReduction, so the percentage has to be derived
    // from the base: 1 - 8/10 is 20%.
    if (std::string(c.code) == "20") {
      EXPECT_EQ(T(doc, g + "/nfe:pRedBC"), "20.00");  // 8.00 of 10.00
    }
    if (std::string(c.code) == "60" || std::string(c.code) == "500") {
      EXPECT_EQ(T(doc, g + "/nfe:vICMSSTRet"), "0.30");
    }
  }

  // IBS and CBS amounts reach IBSCBS and IBSCBSTot; vNFTot is the answer's total.
  Json sale = agent_->Sale(agent_->loja_a());
  Json item = Item("Produto da reforma", 2, 5);
  // Values that agree with the rates on a base of 2 x 5.00: 0.1% gives 0.01 and 0.9% gives 0.09.
  item.update({{"cClassTrib", "000001"},
               {"ibsValue", 0.01},
               {"ibsUfRate", 0.1},
               {"cbsValue", 0.09},
               {"cbsRate", 0.9}});
  sale["items"] = {item};
  // The payment stays at 10.00, because IBS and CBS raise vNFTot to 10.10 but leave vNF, which the
  // payments must cover, as it is.
  sale["payments"] = {{{"method", "01"}, {"value", 10}}};
  Json answer;
  nfe::XmlDoc doc = Authorize(*agent_, sale, &answer);
  const std::pair<const char*, const char*> reforma[] = {
      {"//nfe:IBSCBS/nfe:gIBSCBS/nfe:vBC", "10.00"},
      {"//nfe:gIBSCBS/nfe:gIBSUF/nfe:vIBSUF", "0.01"},
      {"//nfe:gIBSCBS/nfe:gCBS/nfe:pCBS", "0.90"},
      {"//nfe:IBSCBSTot/nfe:gIBS/nfe:vIBS", "0.01"},
      {"//nfe:IBSCBSTot/nfe:gCBS/nfe:vCBS", "0.09"},
      {"//nfe:total/nfe:vNFTot", "10.10"}};
  for (const auto& [xpath, value] : reforma) EXPECT_EQ(T(doc, xpath), value) << xpath;
  EXPECT_EQ(answer["totals"]["totalDocument"], 10.10);
}

// Sales with the tax groups retail meets beyond the plain ones, each
// authorized by the fake SEFAZ, schema-valid and verified, with the group's
// values and the totals they add up to.
TEST_F(SalesE2ETest, FcpDifalReliefDeferralAndIbsCbs) {
  RegisterStores(*agent_);
  // Builds an item of 10.00 for a normal regime store. The values are merged last, so a case can
  // replace the CST 00 and the CFOP as well as add fields.
  const auto item = [](Json values) {
    Json it = Item("Produto tributado", 1, 10);
    it["cstIcms"] = "00";
    it.update(values);
    return it;
  };
  const Json icms18 = {{"icmsBase", 10}, {"icmsRate", 18}, {"icmsValue", 1.8}};
  // No ibgeCode is given, so the municipality is known to the agent only by the names of the city
  // and the state.
  const Json consumidor_mg = {{"document", "12345678909"},
                              {"name", "Maria da Silva"},
                              {"isFinalConsumer", true},
                              {"address",
                               {{"street", "Rua da Bahia"}, {"number", "100"},
                                {"district", "Centro"}, {"city", "Belo Horizonte"},
                                {"state", "MG"}, {"zipcode", "30160011"}}}};
  // Takes its first argument by value, so merging into it leaves icms18 unchanged for the items
  // built later.
  auto com = [](Json a, const Json& b) {
    a.update(b);
    return a;
  };
  // FCP is 2% of 10.00 per item, 0.20 and 0.40 in all, and stays outside vNF. DIFAL is the gap
  // between the destination's 18% and the interstate 12%, 0.60 on 10.00, with 0.20 of FCP beside
  // it; the whole goes to the destination, so the origin's share is 0.00.
  const struct {
    const char* nome;
    const char* company;
    const char* model;
    Json customer;  // null: the sample sale's
    Json items;
    // The exact vNF as text. A wrong total shows up in the balance check of Authorize even where
    // the case does not list vNF.
    const char* paid;
    std::vector<std::pair<std::string, std::string>> textos;
  } casos[] = {
      {"FCP in RJ", "loja-rj-normal", "65", nullptr,
       {item(com(icms18, {{"fcpRate", 2}})), item(com(icms18, {{"fcpRate", 2}}))}, "20.00",
       {{"//nfe:det[1]//nfe:ICMS00/nfe:vFCP", "0.20"}, {"//nfe:ICMSTot/nfe:vFCP", "0.40"},
        {"//nfe:ICMSTot/nfe:vICMS", "3.60"}, {"//nfe:ICMSTot/nfe:vNF", "20.00"}}},
      {"DIFAL from SP to a consumer in MG at 12% with FCP", "loja-sp-normal", "55",
       consumidor_mg,
       {item({{"cfop", "6102"}, {"icmsBase", 10}, {"icmsRate", 12}, {"icmsValue", 1.2},
              {"difalDestRate", 18}, {"difalInterRate", 12}, {"difalFcpRate", 2}})},
       "10.00",
       {{"//nfe:ide/nfe:idDest", "2"}, {"//nfe:ICMSUFDest/nfe:pICMSInter", "12.00"},
        {"//nfe:ICMSUFDest/nfe:vICMSUFDest", "0.60"}, {"//nfe:ICMSUFDest/nfe:vFCPUFDest", "0.20"},
        {"//nfe:ICMSTot/nfe:vICMSUFDest", "0.60"}, {"//nfe:ICMSTot/nfe:vFCPUFDest", "0.20"},
        {"//nfe:ICMSTot/nfe:vICMSUFRemet", "0.00"}, {"//nfe:ICMSTot/nfe:vNF", "10.00"}}},
      {"ICMS relief deducted and not deducted", "loja-normal", "65", nullptr,
       {item({{"cstIcms", "40"}, {"icmsReliefValue", 1.8}, {"icmsReliefReason", 7},
              {"icmsReliefDeducted", true}}),
        item({{"cstIcms", "20"}, {"icmsBase", 8}, {"icmsRate", 18}, {"icmsValue", 1.44},
              {"icmsReliefValue", 0.36}, {"icmsReliefReason", 9}})},
       "18.20",
       {{"//nfe:ICMS40/nfe:indDeduzDeson", "1"}, {"//nfe:ICMSTot/nfe:vICMSDeson", "2.16"},
        {"//nfe:ICMSTot/nfe:vNF", "18.20"}}},
      {"CST 51 deferral", "loja-normal", "55", nullptr,
       {item({{"cstIcms", "51"}, {"icmsBase", 10}, {"icmsRate", 18}, {"icmsDeferralRate", 100}}),
        item({{"cstIcms", "51"}, {"icmsBase", 10}, {"icmsRate", 18}, {"icmsDeferralRate", 33.33},
              {"icmsValue", 1.2}})},
       "20.00",
       {{"//nfe:det[1]//nfe:ICMS51/nfe:vICMSDif", "1.80"},
        {"//nfe:det[1]//nfe:ICMS51/nfe:vICMS", "0.00"},
        {"//nfe:det[2]//nfe:ICMS51/nfe:vICMSOp", "1.80"},
        {"//nfe:det[2]//nfe:ICMS51/nfe:vICMSDif", "0.60"},
        {"//nfe:ICMSTot/nfe:vICMS", "1.20"}, {"//nfe:ICMSTot/nfe:vBC", "20.00"}}},
  };
  // In the relief case only the 1.80 marked as deducted lowers vNF, from 20.00 to 18.20, while
  // vICMSDeson adds up both reliefs, 1.80 + 0.36 = 2.16. In the deferral case 100% of 1.80 leaves
  // no ICMS on the first item; on the second 33.33% gives 0.59994, written 0.60, and leaves 1.20.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Json sale = SaleOf(*agent_, c.company, c.model);
    if (!c.customer.is_null()) sale["customer"] = c.customer;
    sale["items"] = c.items;
    sale["payments"] = {{{"method", "01"}, {"value", c.paid}}};
    nfe::XmlDoc doc = Authorize(*agent_, sale);
    for (const auto& [xpath, text] : c.textos) EXPECT_EQ(T(doc, xpath), text) << xpath;
  }

  // IBS/CBS of this year's rates, left out or given by the front end: the
  // values are base x rate and every IBSCBSTot sum is the items'. A year
  // whose table lacks a rate refuses the sale that leaves it out, naming it.
  const int ano = nfe::Agora().ano;
  // The rates expected below depend on the year of the run, so the year is kept with the test's
  // results.
  RecordProperty("emission_year", ano);
  // The rates are read from the data file through the builders' own reader. What is checked is
  // therefore how the rates are applied and added up, not the figures in the table.
  const builders::AliquotasIbsCbs tabela =
      builders::TabelaAliquotasIbsCbs::do_texto(
          testing::ReadFile(testing::SourcePath("data/ibscbs_aliquotas.tsv")), "tabela")
          .do_ano(ano);
  for (const bool com_aliquotas : {false, true}) {
    SCOPED_TRACE(com_aliquotas ? "rates given" : "rates from the table");
    Json sale = SaleOf(*agent_, "loja-normal");
    Json it = item({{"cClassTrib", "000001"}, {"ibsCbsBase", 20}, {"quantity", 2}});
    // A year the table leaves open takes the rates the front end sends.
    const nfe::Decimal cbs = tabela.cbs.value_or(nfe::Decimal::Parse("0.9"));
    // The fallback is used only when the table has no rate for the year; it is then sent with the
    // sale in the second pass.
    const nfe::Decimal ibs_uf = tabela.ibs_uf.value_or(nfe::Decimal::Parse("0.05"));
    const nfe::Decimal ibs_mun = tabela.ibs_mun.value_or(nfe::Decimal::Parse("0.05"));
    if (com_aliquotas) {
      it.update({{"ibsUfRate", ibs_uf.ToString(2)},
                 {"ibsMunRate", ibs_mun.ToString(2)},
                 {"cbsRate", cbs.ToString(2)}});
    }
    // Only the first item has a cClassTrib, so the IBS/CBS base is its 20.00 while the sale comes
    // to 30.00.
    sale["items"] = {it, item(icms18)};
    sale["payments"] = {{{"method", "01"}, {"value", 30}}};
    // One missing rate is enough for a refusal. The table's own entries are tested here, as the
    // variables above already hold the fallbacks.
    if (!com_aliquotas && (!tabela.cbs || !tabela.ibs_uf || !tabela.ibs_mun)) {
      Answer a = agent_->Post("/api/fiscal/emit", sale);
      EXPECT_EQ(a.body["status"], "error") << a.body.dump();
      EXPECT_NE(a.body.value("message", "").find(std::to_string(ano)), std::string::npos)
          << a.body.dump();
      continue;
    }
    // Base x percentage, rounded to cents: on 20.00 a rate of 0.9 gives 0.18 and one of 0.05 gives
    // 0.01.
    const auto centavos = [](const nfe::Decimal& aliquota) {
      return (nfe::Decimal(20) * aliquota * nfe::Decimal::Parse("0.01")).Round(2);
    };
    // State and municipal IBS are rounded one by one and added afterwards, as vIBS is expected to
    // be the sum of two amounts in cents.
    const nfe::Decimal uf = centavos(ibs_uf), mun = centavos(ibs_mun);
    Json answer;
    nfe::XmlDoc doc = Authorize(*agent_, sale, &answer);
    // With rates of 0.05, 0.05 and 0.9 these come to 0.01, 0.01 and 0.18, so vIBS is 0.02 and
    // vNFTot 30.20.
    const std::pair<std::string, std::string> reforma[] = {
        {"//nfe:gIBSCBS/nfe:vBC", "20.00"},
        {"//nfe:gIBSUF/nfe:vIBSUF", uf.ToString(2)},
        {"//nfe:gIBSMun/nfe:vIBSMun", mun.ToString(2)},
        {"//nfe:gCBS/nfe:pCBS", cbs.ToString(2)},
        {"//nfe:IBSCBSTot/nfe:gIBS/nfe:vIBS", (uf + mun).ToString(2)},
        {"//nfe:IBSCBSTot/nfe:gCBS/nfe:vCBS", centavos(cbs).ToString(2)},
        {"//nfe:total/nfe:vNFTot", (nfe::Decimal(30) + uf + mun + centavos(cbs)).ToString(2)}};
    for (const auto& [xpath, value] : reforma) EXPECT_EQ(T(doc, xpath), value) << xpath;
    // Confirms that the document was dated in the year whose rates were read; a run that crosses
    // midnight at New Year would fail here.
    EXPECT_EQ(T(doc, "//nfe:ide/nfe:dhEmi").substr(0, 4), std::to_string(ano));
  }

  // IBS/CBS values without cClassTrib: authorized without the IBSCBS group,
  // the values in the approximate taxes and the answer's totals.
  Json sale = SaleOf(*agent_, "loja-normal");
  sale["items"] = {item({{"ibsValue", 0.15}, {"cbsValue", 0.9}, {"icmsBase", 10},
                         {"icmsRate", 18}, {"icmsValue", 1.8}})};
  sale["payments"] = {{{"method", "01"}, {"value", 10}}};
  // Posted directly and not through Authorize, which expects the answer's total to be vNF when
  // there is no vNFTot; here the two differ, 11.05 against 10.00.
  Answer a = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(a.body["status"], "authorized") << a.body.dump();
  nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
  EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:IBSCBS").size(), 0u);
  // 1.80 of ICMS + 0.15 of IBS + 0.90 of CBS.
  EXPECT_EQ(T(doc, "//nfe:ICMSTot/nfe:vTotTrib"), "2.85");
  EXPECT_EQ(T(doc, "//nfe:ICMSTot/nfe:vNF"), "10.00");
  // The answer adds the 1.05 of IBS and CBS to the 10.00, although the document itself has no
  // group to show them.
  EXPECT_EQ(a.body["totals"]["totalDocument"], 11.05);
}

// Cents of quantity x price, rounded half away from zero, computed apart
// from the agent: quantity in thousandths, price in 1e-10 units.
long long Cents(long long q_thousandths, long long price_units) {
  // Thousandths times 1e-10 makes units of 1e-13, all in integers, so nothing is lost before the
  // one rounding. The largest product of the test below is about 1e16, far within 128 bits.
  const __int128 product = static_cast<__int128>(q_thousandths) * price_units;  // 1e-13
  const __int128 unit = 100000000000LL;                                          // 1e-13 per cent
  // Adding half a unit before the division rounds a half up, which is away from zero only for
  // amounts that are not negative. 1.5 x 6.67 is 1000.5 cents and becomes 1001.
  return static_cast<long long>((product + unit / 2) / unit);
}

// Pays each random sale with the total worked out by Cents. A difference of one cent in the
// agent's rounding of any item would then appear as change or as a refused payment.
TEST_F(SalesE2ETest, SeededWeighedSalesPaidExactlyAreAuthorizedWithoutChange) {
  // A fixed seed repeats the same sales on every run with the same standard library, so a failing
  // sale can be met again.
  std::mt19937 rng(20261221);
  auto between = [&](long long lo, long long hi) {
    return std::uniform_int_distribution<long long>(lo, hi)(rng);
  };
  auto keep_alive = agent_->KeepAliveClient();
  for (int n = 0; n < 200; ++n) {
    Json sale = agent_->Sale(agent_->loja_a());
    sale["items"] = Json::array();
    long long cents = 0;
    const int items = static_cast<int>(between(1, 4));
    for (int i = 0; i < items; ++i) {
      const long long q = between(1, 9999);          // 0.001 .. 9.999 kg
      const long long p = between(1, 999999999999);  // 0.0000000001 .. 99.9999999999
      char qtext[32], ptext[32];
      std::snprintf(qtext, sizeof qtext, "%lld.%03lld", q / 1000, q % 1000);
      // Split at 1e10 into whole and decimal parts. The ten-digit padding keeps leading zeros: 5
      // units are written 0.0000000005.
      std::snprintf(ptext, sizeof ptext, "%lld.%010lld", p / 10000000000LL, p % 10000000000LL);
      const long long c = Cents(q, p);
      // Skipped before it reaches the total or the items, so the two stay in step; the numbers in
      // the descriptions can then have gaps.
      if (c == 0) continue;  // a product worth less than half a cent is not sold
      cents += c;
      sale["items"].push_back(Item("Granel " + std::to_string(i), std::string(qtext), std::string(ptext)));
    }
    // Every item drawn may have been worth nothing, and a sale without items is not posted.
    if (sale["items"].empty()) continue;
    char paid[32];
    std::snprintf(paid, sizeof paid, "%lld.%02lld", cents / 100, cents % 100);
    // The amount goes as text, exactly as computed; odd sales are paid in cash and even ones by
    // PIX.
    sale["payments"] = {{{"method", n % 2 ? "01" : "17"}, {"value", std::string(paid)}}};
    Answer a = agent_->Post(*keep_alive, "/api/fiscal/emit", sale);
    // Prints the whole request, which is enough to repeat a refused sale by itself.
    ASSERT_EQ(a.body["status"], "authorized") << sale.dump() << "\n" << a.body.dump();
    EXPECT_EQ(a.body["totals"]["totalDocument"].get<double>(), nfe::Decimal::Parse(paid).ToDouble());
    nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
    EXPECT_EQ(T(doc, "//nfe:vNF"), paid) << sale.dump();
    EXPECT_EQ(T(doc, "//nfe:vTroco"), "0.00") << sale.dump();
    // An exact payment must stay a single one, with no extra line to make up a difference.
    EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:detPag").size(), 1u) << sale.dump();
  }
}

// The discount and charges of each item add up to ICMSTot's, and vNF is
// vProd - vDesc + vST + vFrete + vSeg + vOutro + vII + vIPI (nothing else
// in these sales).
void ExpectExactSums(const nfe::XmlDoc& doc) {
  using nfe::Decimal;
  const auto total = [&doc](const char* tag) {
    return Decimal::Parse(T(doc, std::string("//nfe:ICMSTot/nfe:") + tag));
  };
  for (const char* tag : {"vProd", "vDesc", "vFrete", "vSeg", "vOutro"}) {
    Decimal soma = Decimal(0).Round(2);
    for (xmlNodePtr prod : nfe::FindAll(doc.root(), "//nfe:det/nfe:prod")) {
      // An item leaves out a charge it does not have, so a missing tag counts as 0.00, while the
      // totals group is read as it stands.
      soma += Decimal::Parse(nfe::TextAt(prod, std::string("nfe:") + tag).value_or("0.00"));
    }
    EXPECT_EQ(soma, total(tag)) << tag;
  }
  // Holds only for sales without deducted ICMS relief, which would lower vNF further, as the 1.80
  // in the relief case of the previous test does.
  EXPECT_EQ(total("vNF"), total("vProd") - total("vDesc") + total("vST") + total("vFrete") +
                              total("vSeg") + total("vOutro") + total("vII") + total("vIPI"));
}

TEST_F(SalesE2ETest, DiscountsChargesPresenceIntermediaryAndPayments) {
  const Json carrier = {
      {"name", "Entregas Rápidas Ltda"},
      {"document", "11222333000181"},
      {"address", {{"street", "Rua das Entregas, 10"}, {"city", "Curitiba"}, {"state", "PR"}}}};
  const Json marketplace = {{"cnpj", "11222333000181"}, {"identifier", "vendedor-4471"}};
  // 0.5 x 15.90 = 7.95, which with the milk at 5.49 makes the 13.44 paid in the internal code
  // case.
  Json pao = Item("Pão francês", 0.5, 15.9);
  pao["gtin"] = "2000123";  // the scale's internal code
  Json leite = Item("Leite integral", 1, 5.49);
  leite.update({{"gtin", "7891000100103"}, {"productCode", "LEITE-1"}});
  // Used in the supermarket case: 49.80 + 26.37 + 2.35 = 78.52 of goods. Item and sale discounts
  // add up to 4.90 + 2.00 = 6.90 and other charges to 0.10 + 0.99 = 1.09, so vNF is 78.52 - 6.90 +
  // 5.00 + 1.50 + 1.09 = 79.21, and 80.00 paid leaves 0.79.
  Json arroz = Item("Arroz 5kg", 2, 24.90);
  arroz["discount"] = 4.90;
  Json detergente = Item("Detergente", 1, 2.35);
  detergente["otherCharges"] = 0.10;
  // The freight of 7.00 in the first case is shared by value over 45.90 and 19.00. The exact
  // shares are 4.9507 and 2.0493; cut to cents they make 6.99, and the cent left over goes to the
  // first item, hence 4.96 and 2.04.
  struct Case {
    const char* name;
    const char* model;
    // Applied as a JSON merge patch: objects are merged field by field, arrays such as items and
    // payments are replaced whole, and a null removes the field, which is how one case drops
    // isFinalConsumer.
    Json patch;                                                 // merged into the harness's sale
    std::vector<std::pair<const char*, const char*>> expected;  // xpath, text
    // How many warnings the answer must have, so an unexpected one fails the case as well.
    size_t warnings;
  } cases[] = {
      {"NFC-e home delivery with a carrier",
       "65",
       {{"presence", 4},
        {"items", {Item("Pizza grande", 1, 45.90), Item("Refrigerante 2L", 2, 9.5)}},
        {"freight",
         {{"modFrete", 0},
          {"value", 7},
          {"carrier", carrier},
          {"volumes", {{{"quantity", 2}, {"species", "CAIXA"}, {"grossWeight", 3.5}}}}}},
        {"payments", {{{"method", "01"}, {"value", 80}}}}},
       {{"//nfe:ide/nfe:indPres", "4"},
        {"//nfe:ide/nfe:indIntermed", "0"},
        {"//nfe:ide/nfe:indFinal", "1"},
        {"//nfe:transp/nfe:modFrete", "0"},
        {"//nfe:transporta/nfe:CNPJ", "11222333000181"},
        {"//nfe:transp/nfe:vol/nfe:esp", "CAIXA"},
        {"//nfe:det[1]/nfe:prod/nfe:vFrete", "4.96"},
        {"//nfe:det[2]/nfe:prod/nfe:vFrete", "2.04"},
        {"//nfe:ICMSTot/nfe:vFrete", "7.00"},
        {"//nfe:ICMSTot/nfe:vNF", "71.90"},
        {"//nfe:vTroco", "8.10"}},
       0},
      {"NF-e internet sale through a marketplace",
       "55",
       {{"presence", 2}, {"intermediary", marketplace}},
       {{"//nfe:ide/nfe:indPres", "2"},
        {"//nfe:ide/nfe:indIntermed", "1"},
        {"//nfe:ide/nfe:indFinal", "1"},
        {"//nfe:infIntermed/nfe:CNPJ", "11222333000181"},
        {"//nfe:infIntermed/nfe:idCadIntTran", "vendedor-4471"}},
       0},
      {"NF-e to a non-taxpayer without isFinalConsumer",
       "55",
       {{"customer", {{"isFinalConsumer", nullptr}}}},
       {{"//nfe:ide/nfe:indFinal", "1"}, {"//nfe:dest/nfe:indIEDest", "9"}},
       0},
      {"NFC-e to a customer sent as a taxpayer",
       "65",
       {{"customer", {{"document", "12345678909"}, {"indIEDest", 1}, {"ie", "9044016688"}}}},
       {{"//nfe:ide/nfe:indFinal", "1"},
        {"//nfe:dest/nfe:indIEDest", "9"},
        {"//nfe:dest/nfe:IE", "<none>"}},
       0},
      {"other payment method with its description",
       "65",
       {{"payments", {{{"method", "99"}, {"value", 12.25}, {"description", "Vale-presente"}}}}},
       {{"//nfe:detPag/nfe:tPag", "99"}, {"//nfe:detPag/nfe:xPag", "Vale-presente"}},
       0},
      {"integrated card payment",
       "65",
       {{"payments",
         {{{"method", "03"},
           {"value", 12.25},
           {"card",
            {{"integrationType", 1},
             {"cnpj", "11222333000181"},
             {"brand", "01"},
             {"authorization", "A1B2C3"},
             {"receiverCnpj", "11111111000191"},
             {"terminalId", "PDV-01"}}}}}}},
       {{"//nfe:card/nfe:tpIntegra", "1"},
        {"//nfe:card/nfe:CNPJ", "11222333000181"},
        {"//nfe:card/nfe:tBand", "01"},
        {"//nfe:card/nfe:cAut", "A1B2C3"},
        {"//nfe:card/nfe:CNPJReceb", "11111111000191"},
        {"//nfe:card/nfe:idTermPag", "PDV-01"}},
       0},
      {"internal code without GTIN, and a product code beside a GTIN",
       "65",
       {{"items", {pao, leite}}, {"payments", {{{"method", "01"}, {"value", 13.44}}}}},
       {{"//nfe:det[1]/nfe:prod/nfe:cProd", "2000123"},
        {"//nfe:det[1]/nfe:prod/nfe:cEAN", "SEM GTIN"},
        {"//nfe:det[1]/nfe:prod/nfe:cEANTrib", "SEM GTIN"},
        {"//nfe:det[2]/nfe:prod/nfe:cProd", "LEITE-1"},
        {"//nfe:det[2]/nfe:prod/nfe:cEAN", "7891000100103"},
        {"//nfe:det[2]/nfe:prod/nfe:cEANTrib", "7891000100103"}},
       1},  // "Item 1 ('Pão francês'): o código '2000123' não é um GTIN válido ..."
      {"supermarket delivery with discounts and charges",
       "65",
       {{"presence", 4},
        {"items", {arroz, Item("Feijão 1kg", 3, 8.79), detergente}},
        {"discount", 2},
        {"insurance", 1.5},
        {"otherCharges", 0.99},
        {"freight", {{"modFrete", 0}, {"value", 5}}},
        {"payments", {{{"method", "04"}, {"value", 50}}, {{"method", "01"}, {"value", 30}}}}},
       {{"//nfe:ICMSTot/nfe:vProd", "78.52"},
        {"//nfe:ICMSTot/nfe:vDesc", "6.90"},
        {"//nfe:ICMSTot/nfe:vFrete", "5.00"},
        {"//nfe:ICMSTot/nfe:vSeg", "1.50"},
        {"//nfe:ICMSTot/nfe:vOutro", "1.09"},
        {"//nfe:ICMSTot/nfe:vNF", "79.21"},
        {"//nfe:vTroco", "0.79"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sample for each case, since the patch changes it in place.
    Json sale = agent_->Sale(agent_->loja_a(), c.model);
    sale.merge_patch(c.patch);
    Json answer;
    nfe::XmlDoc doc = Authorize(*agent_, sale, &answer);
    // A refused sale has already failed inside Authorize; the remaining cases still run.
    if (!doc) continue;
    for (const auto& [xpath, text] : c.expected) EXPECT_EQ(T(doc, xpath), text) << xpath;
    ExpectExactSums(doc);
    // The size of a null is 0, so without this check a missing list would pass as a sale with no
    // warnings.
    ASSERT_TRUE(answer["warnings"].is_array()) << answer.dump();
    EXPECT_EQ(answer["warnings"].size(), c.warnings) << answer["warnings"].dump();
    // The pending store keeps the answer, warnings included.
    EXPECT_EQ(agent_->Get("/api/fiscal/pending").body[sale["documentId"].get<std::string>()],
              answer);
  }
}

}  // namespace
}  // namespace korvana::e2e
