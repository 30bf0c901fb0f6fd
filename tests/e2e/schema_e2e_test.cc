// The local schema check through the HTTP API: a document, contingency
// document, event or inutilization the official schemas refuse never reaches
// SEFAZ (nor the customer); it is answered as SEFAZ's own schema refusal
// (200, "rejected", cStat 225) marked "sentToSefaz": false, and the reason
// names the field in Portuguese.
#include <string>

#include "tests/e2e/e2e_test_base.h"

namespace korvana::e2e {
namespace {

using SchemaE2ETest = E2ETest;

void Replace(std::string& s, const std::string& from, const std::string& to) {
  const size_t p = s.find(from);
  ASSERT_NE(p, std::string::npos) << from;
  s.replace(p, from.size(), to);
}

// `protocol_key` and `xml_key`: where the answer carries them (a
// cancellation's are its own); both empty, nothing was issued.
void ExpectRefused(const Answer& a, const std::string& heading, const std::string& field,
                   const std::string& element, const std::string& protocol_key = "protocol",
                   const std::string& xml_key = "xmlBase64") {
  EXPECT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "rejected") << a.body.dump();
  EXPECT_EQ(a.body["sefaz"]["cStat"], 225) << a.body.dump();
  EXPECT_EQ(a.body["sentToSefaz"], false) << a.body.dump();
  EXPECT_EQ(a.body[protocol_key], "") << a.body.dump();
  EXPECT_EQ(a.body[xml_key], "") << a.body.dump();
  EXPECT_FALSE(a.body.contains("message")) << a.body.dump();
  const std::string msg = a.body["sefaz"].value("message", "");
  EXPECT_EQ(msg.rfind(heading + "\n- \u26A0\uFE0F Falha de Preenchimento: Verifique " + field, 0),
            0u)
      << msg;
  EXPECT_NE(msg.find("\n- O documento não atende ao schema oficial da NF-e: Element '" + element +
                     "'"),
            std::string::npos)
      << msg;
}

TEST_F(SchemaE2ETest, EmissionTheSchemaRefusesIsNeitherSentNorIssuedInContingency) {
  const int sent = Requests("NFeAutorizacao4");
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "SEFAZ reachable" : "SEFAZ unreachable");
    agent_->UseTable(reachable ? agent_->sefaz_table() : agent_->DeadTable());
    Json sale = agent_->Sale(agent_->loja_a());
    sale["items"][1]["ncm"] = "1905";  // pre-flight accepts it; the schema wants 2 or 8 digits
    Answer a = agent_->Post("/api/fiscal/emit", sale);
    ExpectRefused(a, "Verifique os seguintes dados antes de emitir:",
                  "o campo 'Código NCM' (<NCM>1905</NCM>)", "NCM");
    EXPECT_EQ(a.body["accessKey"], "");
    EXPECT_EQ(Pending()[sale["documentId"].get<std::string>()], a.body);  // kept for the front end
  }
  EXPECT_EQ(Requests("NFeAutorizacao4"), sent);
}

// As after SEFAZ's own 225: the sale, corrected, is issued under the same
// documentId, and its result replaces the refusal in the pending results.
TEST_F(SchemaE2ETest, RefusedSaleCorrectedIsIssuedUnderTheSameDocumentId) {
  Json sale = agent_->Sale(agent_->loja_a());
  const std::string id = sale["documentId"];
  sale["items"][1]["ncm"] = "1905";
  Answer refused = agent_->Post("/api/fiscal/emit", sale);
  ASSERT_EQ(refused.body["sentToSefaz"], false) << refused.body.dump();
  const int sent = Requests("NFeAutorizacao4");
  sale["items"][1]["ncm"] = "19059090";
  Answer issued = agent_->Post("/api/fiscal/emit", sale);
  EXPECT_EQ(issued.status, 200);
  EXPECT_EQ(issued.body["status"], "authorized") << issued.body.dump();
  EXPECT_FALSE(issued.body.contains("sentToSefaz"));
  EXPECT_EQ(Requests("NFeAutorizacao4"), sent + 1);
  EXPECT_EQ(Pending()[id], issued.body);
}

TEST_F(SchemaE2ETest, ContingencyDocumentChangedAfterIssueIsNotTransmitted) {
  agent_->UseTable(agent_->DeadTable());
  Json issued = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_b())).body;
  ASSERT_EQ(issued["status"], "contingency") << issued.dump();
  agent_->UseTable(agent_->sefaz_table());
  std::string xml = FromBase64(issued["xmlBase64"]);
  Replace(xml, "<NCM>22021000</NCM>", "<NCM>2202</NCM>");
  const int sent = Requests("NFeAutorizacao4");
  Answer a = agent_->Post("/api/fiscal/transmit",
                          {{"companyId", "loja-b"}, {"xmlBase64", testing::Base64Encode(xml)}});
  ExpectRefused(a, "Verifique os seguintes dados antes de transmitir:",
                "o campo 'Código NCM' (<NCM>2202</NCM>)", "NCM");
  EXPECT_EQ(Requests("NFeAutorizacao4"), sent);
}

TEST_F(SchemaE2ETest, EventsTheSchemaRefusesAreNotSent) {
  Json doc = agent_->Post("/api/fiscal/emit", agent_->Sale(agent_->loja_a())).body;
  ASSERT_EQ(doc["status"], "authorized") << doc.dump();
  const int events = Requests("NFeRecepcaoEvento4"), inuts = Requests("NFeInutilizacao4");

  Answer cancel = agent_->Post("/api/fiscal/cancel", {{"companyId", "loja-a"},
                                                      {"accessKey", doc["accessKey"]},
                                                      {"protocol", "12345"},
                                                      {"justification", "Cliente desistiu da compra"}});
  ExpectRefused(cancel, "Verifique os seguintes dados antes de enviar o evento:",
                "a tag (<nProt>12345</nProt>)", "nProt", "cancelProtocol", "cancelXmlBase64");

  Answer inut = agent_->Post("/api/fiscal/inutilization",
                             {{"companyId", "loja-a"},
                              {"year", "26"},
                              {"series", 1},
                              {"initialNumber", 999999990},
                              {"finalNumber", 1000000000},
                              {"justification", "Numeracao pulada por falha no PDV"}});
  // A ten-digit number breaks the Id (which holds the numbers) before nNFFin.
  ExpectRefused(inut, "Verifique os seguintes dados antes de enviar o evento:",
                "a tag (<infInut><tpAmb>2</tpAmb>", "infInut', attribute 'Id");
  EXPECT_EQ(Requests("NFeRecepcaoEvento4"), events);
  EXPECT_EQ(Requests("NFeInutilizacao4"), inuts);
}

}  // namespace
}  // namespace korvana::e2e
