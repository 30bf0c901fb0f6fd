// The builder's identification block, emitter and recipient, seen in the
// XML it produces (after the post-processing the emission flow applies), and
// its refusals.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/nfe/builders/nfe_builder_testing.h"
#include "toolkit/chave_acesso.h"
#include "toolkit/data_hora.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

using namespace korvana::builders::testing;

// Checks the default request in a normal build, then takes the access key apart to show that it
// repeats the values written in ide.
TEST(HeaderTest, IdentificationValues) {
  Json req = Request();
  Built b = Build(Company(), req);
  b.ExpectTexts({
      {"//nfe:ide/nfe:cUF", "41"},
      {"//nfe:ide/nfe:cNF", "22803570"},
      {"//nfe:ide/nfe:mod", "65"},
      {"//nfe:ide/nfe:tpImp", "4"},
      {"//nfe:ide/nfe:tpNF", "1"},
      {"//nfe:ide/nfe:indFinal", "1"},
      {"//nfe:ide/nfe:idDest", "1"},
      {"//nfe:ide/nfe:tpAmb", "2"},
      {"//nfe:ide/nfe:cMunFG", "4106902"},
      {"//nfe:ide/nfe:procEmi", "0"},
  });
  // dhCont belongs to a contingency build; this one is issued normally.
  EXPECT_EQ(b.Count("//nfe:ide/nfe:dhCont"), 0u);
  // dhEmi: now, with São Paulo's offset from the zone database.
  std::string dh = b.T("//nfe:ide/nfe:dhEmi");
  // The ISO text has 19 characters of date and time before the offset, so substr(19) leaves only
  // the offset, such as "-03:00".
  std::string offset = nfe::Agora().Iso().substr(19);
  // The time itself changes with each run, so only its shape is checked: no fraction of a second,
  // and an offset of whole hours.
  EXPECT_TRUE(
      std::regex_match(dh, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{2}:00")));
  EXPECT_EQ(dh.substr(19), offset);
  // The key: Id and cDV agree with a fresh computation.
  std::string id = nfe::Attribute(nfe::FindFirst(b.doc, "//nfe:infNFe"), "Id").value_or("");
  // 3 letters of "NFe" plus the 44 digits of the key. The size is asserted because the substr
  // calls below rely on it.
  ASSERT_EQ(id.size(), 47u);
  EXPECT_EQ(id.substr(0, 3), "NFe");
  // The check digit is recomputed from the first 43 digits of the key and must equal the cDV
  // written in ide.
  EXPECT_EQ(std::to_string(nfe::DigitoVerificador(id.substr(3, 43))), b.T("//nfe:ide/nfe:cDV"));
  // Offsets count from the key's first digit, after the 3 letters: model at 20, series at 22
  // (three digits, zero-filled), number at 25 (nine digits), cNF at 35 (eight digits). Number 42
  // therefore reads "000000042".
  EXPECT_EQ(id.substr(3 + 20, 2), "65");
  EXPECT_EQ(id.substr(3 + 22, 3), "001");
  EXPECT_EQ(id.substr(3 + 25, 9), "000000042");
  EXPECT_EQ(id.substr(3 + 35, 8), "22803570");
  // Key positions 2 to 5 hold the two-digit year and the month of emission, which stand at
  // characters 2 and 5 of dhEmi.
  EXPECT_EQ(id.substr(3 + 2, 2), dh.substr(2, 2));
  EXPECT_EQ(id.substr(3 + 4, 2), dh.substr(5, 2));
  // rfind with position 0 can match only at the start, so it works as a prefix test: neither text
  // may begin with an XML declaration.
  EXPECT_EQ(b.base.xml.rfind("<?xml", 0), std::string::npos);
  EXPECT_EQ(b.xml.rfind("<?xml", 0), std::string::npos);
  EXPECT_EQ(b.xml.rfind("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">", 0), 0u);
}

// Each case changes one side of the rules for ide. An NFC-e keeps indFinal 1 and idDest 1 whatever
// the customer sends; an NF-e derives them from the customer's indIEDest, isFinalConsumer and
// state. A null tipoSaida counts as false and gives tpNF 0.
TEST(HeaderTest, ModelTypeOfOperationFinalConsumerAndDestination) {
  struct Case {
    const char* name;
    Json patch;  // merged into the request
    const char* mod;
    const char* tpNF;
    const char* indFinal;
    const char* idDest;
  } cases[] = {
      // An NF-e to a recipient who is no ICMS taxpayer (indIEDest 9, the
      // default) is a final-consumer sale, isFinalConsumer or not.
      {"integer model 55",
       {{"model", 55},
        {"customer",
         {{"document", "12345678000195"}, {"address", {{"city", "Curitiba"}, {"state", "PR"}}}}}},
       "55",
       "1",
       "1",
       "1"},
      {"NF-e to a taxpayer",
       {{"model", "55"},
        {"customer",
         {{"document", "12345678000195"},
          {"indIEDest", 1},
          {"ie", "9044016688"},
          {"address", {{"city", "Curitiba"}, {"state", "PR"}}}}}},
       "55",
       "1",
       "0",
       "1"},
      {"NF-e to a taxpayer buying for its own use",
       {{"model", "55"},
        {"customer",
         {{"document", "12345678000195"},
          {"indIEDest", "1"},
          {"ie", "9044016688"},
          {"isFinalConsumer", true},
          {"address", {{"city", "Curitiba"}, {"state", "PR"}}}}}},
       "55",
       "1",
       "1",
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
       "1",
       "1"},
      {"tipoSaida false", {{"tipoSaida", false}}, "65", "0", "1", "1"},
      {"tipoSaida null", {{"tipoSaida", nullptr}}, "65", "0", "1", "1"},
      {"tipoSaida true", {{"tipoSaida", true}}, "65", "1", "1", "1"},
      // An NFC-e is always a final-consumer sale.
      {"customer without isFinalConsumer", {{"customer", {{"name", "Ana"}}}}, "65", "1", "1", "1"},
      {"NFC-e to a taxpayer",
       {{"customer", {{"document", "12345678000195"}, {"indIEDest", 1}, {"ie", "9044016688"}}}},
       "65",
       "1",
       "1",
       "1"},
  };
  for (const auto& c : cases) {
    // A new request for each case, so that no patch carries over into the next. update replaces
    // whole top-level keys: a patch with "customer" replaces the entire customer, not single
    // fields of it.
    Json req = Request();
    req.update(c.patch);
    Built b = Build(Company(), req);
    EXPECT_EQ(b.T("//nfe:ide/nfe:mod"), c.mod) << c.name;
    // The print format follows the model alone: 4 for an NFC-e, 1 for an NF-e.
    EXPECT_EQ(b.T("//nfe:ide/nfe:tpImp"), std::string(c.mod) == "65" ? "4" : "1") << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:tpNF"), c.tpNF) << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:indFinal"), c.indFinal) << c.name;
    EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), c.idDest) << c.name;
    // The IPI group is expected once in an NF-e and not at all in an NFC-e.
    EXPECT_EQ(b.Count("//nfe:IPI"), std::string(c.mod) == "55" ? 1u : 0u) << c.name;
  }
}

// Separates three outcomes: no indIntermed when the presence is not a remote sale, 0 for a remote
// sale without an intermediary, and 1 together with infIntermed when one is sent. An intermediary
// sent with an in-person sale is ignored without an error.
TEST(HeaderTest, PresenceAndIntermediary) {
  // The spaces around the identifier are deliberate: the document must carry it trimmed, as
  // "loja-123".
  const Json intermediary = {{"cnpj", "11222333000181"}, {"identifier", " loja-123 "}};
  struct Case {
    const char* name;
    Json patch;
    const char* indPres;
    const char* indIntermed;  // "<none>": not written
    bool infIntermed;
  } cases[] = {
      {"default", Json::object(), "1", "<none>", false},
      {"in person with an intermediary sent",
       {{"intermediary", intermediary}},
       "1",
       "<none>",
       false},
      {"home delivery", {{"presence", 4}}, "4", "0", false},
      {"internet on an own site", {{"model", "55"}, {"presence", "2"}}, "2", "0", false},
      {"internet through a marketplace",
       {{"model", "55"}, {"presence", 2}, {"intermediary", intermediary}},
       "2",
       "1",
       true},
      {"telephone",
       {{"model", "55"}, {"presence", 3}, {"intermediary", intermediary}},
       "3",
       "1",
       true},
      {"other remote sale", {{"model", "55"}, {"presence", 9}}, "9", "0", false},
      {"outside the store", {{"model", "55"}, {"presence", 5}}, "5", "<none>", false},
      {"not applicable", {{"model", "55"}, {"presence", 0}}, "0", "<none>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json req = Request();
    req.update(c.patch);
    // An NF-e without an identified recipient and address is refused, so those cases get one here.
    // Curitiba is a city the municipality table knows, which the cMun lookup requires.
    if (req["model"] == "55") {
      req["customer"] = {{"document", "12345678000195"},
                         {"address", {{"city", "Curitiba"}, {"state", "PR"}}}};
    }
    Built b = Build(Company(), req);
    EXPECT_EQ(b.T("//nfe:ide/nfe:indPres"), c.indPres);
    EXPECT_EQ(b.T("//nfe:ide/nfe:indIntermed"), c.indIntermed);
    // Asserted rather than expected, since the checks below read the group's children.
    ASSERT_EQ(b.Count("//nfe:infIntermed"), c.infIntermed ? 1u : 0u);
    if (c.infIntermed) {
      b.ExpectTexts({{"//nfe:infIntermed/nfe:CNPJ", "11222333000181"},
                     {"//nfe:infIntermed/nfe:idCadIntTran", "loja-123"}});
      // After pag, before infRespTec.
      EXPECT_EQ(b.T("//nfe:infIntermed/preceding-sibling::*[1]/nfe:vTroco"), "0.00");
    }
  }
  // indIntermed follows indPres in ide.
  Json req = Request();
  req["presence"] = 4;
  // Searching for both elements as one string proves that they are adjacent and in this order,
  // which separate lookups could not show.
  EXPECT_NE(Build(Company(), req).xml.find("<indPres>4</indPres><indIntermed>0</indIntermed>"),
            std::string::npos);
}

// A trade name under two characters after trimming is replaced by the first 30 characters of the
// company name. The 49-character trade name is written whole, which shows that the cut applies to
// the replacement only.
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
    // The name is trimmed before it is cut. If the two leading spaces were counted among the 30,
    // the result would end in "BEBI" instead of "BEBIDA".
    company["name"] = "  " + long_name + " ";
    company["nome_fantasia"] = c.trade;
    Built b = Build(company, Request());
    EXPECT_EQ(b.T("//nfe:emit/nfe:xNome"), long_name);
    EXPECT_EQ(b.T("//nfe:emit/nfe:xFant"), c.expected) << c.trade.dump();
  }
  // No state anywhere: PR for cUF and for the emitter's UF; defaults fill the address.
  Json company = Company();
  // Assigning a new address drops the state and the city code along with the street fields;
  // erasing uf as well removes the second place a state could come from.
  company["address"] = {{"city", "Curitiba"}};
  company.erase("uf");
  Built b = Build(company, Request());
  b.ExpectTexts({
      {"//nfe:ide/nfe:cUF", "41"},
      {"//nfe:enderEmit/nfe:UF", "PR"},
      {"//nfe:enderEmit/nfe:xLgr", "Rua Principal"},
      {"//nfe:enderEmit/nfe:nro", "S/N"},
      {"//nfe:enderEmit/nfe:xBairro", "Centro"},
      {"//nfe:enderEmit/nfe:CEP", "80000000"},
  });
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:cMun"), "4106902");  // looked up, no ibgeCode
  EXPECT_EQ(b.T("//nfe:emit/nfe:CRT"), "1");
  // An emitter in São Paulo without ibgeCode gets its code from the table.
  company = Company();
  // The city is sent in capitals and without its accent, and the lookup must still find 3550308.
  company["address"] = {{"city", "SAO PAULO"}, {"state", "SP"}};
  b = Build(company, Request());
  EXPECT_EQ(b.T("//nfe:ide/nfe:cUF"), "35");
  EXPECT_EQ(b.T("//nfe:ide/nfe:cMunFG"), "3550308");
  EXPECT_EQ(b.T("//nfe:enderEmit/nfe:cMun"), "3550308");
  // A city the table does not know stops the build, naming city and state.
  company["address"] = {{"city", "Cidade Inventada"}, {"state", "SP"}};
  // No default stands in for an unknown city, since a wrong municipality code would otherwise go
  // into the document unnoticed.
  std::string err = ErrorOf(company, Request());
  EXPECT_NE(err.find("Cidade Inventada"), std::string::npos) << err;
  EXPECT_NE(err.find("SP"), std::string::npos) << err;
}

// Covers who appears in dest and under which tag. A missing, empty or null document makes the sale
// anonymous, even when a name is given. A document of 11 characters is written as CPF and one of
// another length as CNPJ, which is why the 12-character one gets a CNPJ tag.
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
    // The count comes from the post-processed XML, while the check on b.base.xml below looks at
    // the text before that step.
    ASSERT_EQ(b.Count("//nfe:dest"), c.has_dest ? 1u : 0u) << c.name;
    // The document had a recipient before the post-processing removed it.
    EXPECT_NE(b.base.xml.find("<dest>"), std::string::npos) << c.name;
    // An anonymous sale is first written with the CPF 00000000000, and post-processing then
    // removes the whole dest. There is nothing left to check in it, so the case ends here.
    if (!c.has_dest) {
      EXPECT_NE(b.base.xml.find("<CPF>00000000000</CPF>"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(b.Count(std::string("//nfe:dest/nfe:") + c.doc_tag), 1u) << c.name;
    // In homologation the fixed notice replaces the customer's name, so "Ana" and the default
    // "CONSUMIDOR" can be seen only in the production cases.
    EXPECT_EQ(b.T("//nfe:dest/nfe:xNome"), c.xNome) << c.name;
    EXPECT_EQ(b.T("//nfe:enderDest/nfe:xMun"), c.xMun) << c.name;
    EXPECT_EQ(b.T("//nfe:dest/nfe:indIEDest"), "9") << c.name;
  }
  // An NFC-e recipient whose address lacks a city is identified without an
  // address: no invented one, and an internal operation.
  Json req = Request();
  // Production, so that the customer's own name is written and can be compared.
  req["environment"] = 1;
  req["customer"] = {{"document", "12345678909"},
                     {"name", "Maria"},
                     {"address", {{"state", "SP"}, {"street", "Rua B"}}}};
  // The address has a state and a street but no city, and enderDest needs both city and state.
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:dest/nfe:CPF"), "12345678909");
  EXPECT_EQ(b.T("//nfe:dest/nfe:xNome"), "Maria");
  EXPECT_EQ(b.Count("//nfe:enderDest"), 0u);
  EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), "1");
  // A full address in another state has no place in an in-person NFC-e; in
  // the store's own state it is written.
  for (const char* state : {"SP", "PR"}) {
    // The city stays the same and only the state changes. With SP the address is dropped before
    // any lookup, so the pair Londrina and SP does not stop the build.
    req["customer"]["address"] = {{"state", state}, {"city", "Londrina"}, {"street", "Rua B"}};
    b = Build(Company(), req);
    EXPECT_EQ(b.Count("//nfe:enderDest"), std::string(state) == "PR" ? 1u : 0u) << state;
    EXPECT_EQ(b.T("//nfe:dest/nfe:CPF"), "12345678909");
    // Stays 1 for the SP customer too, because an NFC-e does not compare states.
    EXPECT_EQ(b.T("//nfe:ide/nfe:idDest"), "1");
  }
}

TEST(RecipientTest, NfceRecipientIsNeverATaxpayer) {
  // What the front end sends as indIEDest and IE reaches an NF-e only.
  const Json customer = {{"document", "12345678000195"},
                         {"indIEDest", 1},
                         {"ie", "9044016688"},
                         {"address", {{"city", "Curitiba"}, {"state", "PR"}}}};
  // The same customer goes through both models, so any difference in the output comes from the
  // model alone.
  for (const char* model : {"65", "55"}) {
    SCOPED_TRACE(model);
    Json req = Request();
    req["model"] = model;
    req["customer"] = customer;
    Built b = Build(Company(), req);
    const bool nfce = std::string(model) == "65";
    EXPECT_EQ(b.T("//nfe:dest/nfe:indIEDest"), nfce ? "9" : "1");
    // The IE is cleared for the NFC-e rather than written beside an indIEDest of 9.
    EXPECT_EQ(b.T("//nfe:dest/nfe:IE"), nfce ? "<none>" : "9044016688");
    // The NF-e gives 0 because the customer is a taxpayer and does not send isFinalConsumer; with
    // indIEDest 9 it would give 1.
    EXPECT_EQ(b.T("//nfe:ide/nfe:indFinal"), nfce ? "1" : "0");
  }
}

TEST(RecipientTest, NfeRequiresDocumentAndAddress) {
  Json req = Request();
  req["model"] = "55";
  // The document is checked before the address, so a request lacking both reports the missing
  // recipient.
  EXPECT_EQ(ErrorOf(Company(), req),
            "Destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  // A city without a state is an incomplete address. An NFC-e would go on without enderDest, but
  // an NF-e is refused.
  req["customer"] = {{"document", "12345678000195"}, {"address", {{"city", "Curitiba"}}}};
  EXPECT_EQ(ErrorOf(Company(), req),
            "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  // City and state without street: the build goes on; the layout's required
  // street, number and district are filled in by the serializer.
  req["customer"]["address"] = {{"city", "Curitiba"}, {"state", "PR"}, {"zipcode", "80010000"}};
  // An IE goes with indIEDest 1, sent here as text; other cases send it as a number, and both
  // forms are accepted.
  req["customer"]["ie"] = "9012345678";
  req["customer"]["indIEDest"] = "1";
  Built b = Build(Company(), req);
  EXPECT_EQ(b.T("//nfe:enderDest/nfe:xLgr"), "Não Informado");
  EXPECT_EQ(b.T("//nfe:enderDest/nfe:CEP"), "80010000");
  EXPECT_EQ(b.T("//nfe:dest/nfe:IE"), "9012345678");
  EXPECT_EQ(b.T("//nfe:dest/nfe:indIEDest"), "1");
  // An unknown recipient city stops the build, naming it.
  req["customer"]["address"] = {{"city", "Atlantida"}, {"state", "PR"}};
  // Unlike the missing street, an unknown city has no filler. The message quotes the city and
  // gives its state so that the user can correct the right field.
  EXPECT_NE(ErrorOf(Company(), req).find("'Atlantida' (UF PR)"), std::string::npos);
}

}  // namespace
}  // namespace korvana::builders
