// The answers of the fiscal routes for each kind of result.
#include "api/fiscal_routes/fiscal_answer.h"

#include <gtest/gtest.h>

namespace korvana::fiscal_routes {
namespace {

// Runs each row through both functions: its result text is parsed into a FiscalResult, answered
// for the row's operation, and compared with the expected JSON and status.
TEST(FiscalAnswerTest, EachOperationShapesItsAnswer) {
  const char* kEnvio =
      R"({"status":"authorized","protocol":"141","xmlBase64":"PHg+","sefaz":{"cStat":135,"message":"ok"}})";
  // The nulls are deliberate: they must come out of the reshaping as null, not as the empty string
  // given for an absent key.
  const char* kRejeitado =
      R"({"status":"rejected","protocol":null,"xmlBase64":"PHg+","sefaz":{"cStat":573,"message":null}})";
  const char* kRecusa = R"({"status":"error","message":"Verifique"})";
  // Carries accessKey, totals, contingencyReason and warnings, keys the reshaping does not copy,
  // so the emission row fails if an emission is ever reshaped.
  const char* kEmissao =
      R"({"status":"contingency","accessKey":"41","protocol":"","xmlBase64":"PHg+","totals":{},"sefaz":{"cStat":0,"message":"m"},"contingencyReason":"r","warnings":["Item 1: aviso"]})";
  // The same input recurs under several operations to isolate the operation's effect: kRecusa
  // gives 200 as an emission but 400 as a transmission, with the same body.
  struct Caso {
    const char* result;
    FiscalOperation operation;
    const char* answer;
    int status;
  } casos[] = {
      {kEmissao, FiscalOperation::kEmission, kEmissao, 200},
      {kRecusa, FiscalOperation::kEmission, kRecusa, 200},
      {kEnvio, FiscalOperation::kTransmission, kEnvio, 200},
      {kRecusa, FiscalOperation::kTransmission, kRecusa, 400},
      {kEnvio, FiscalOperation::kCancellation,
       R"({"status":"canceled","cancelProtocol":"141","cancelXmlBase64":"PHg+","sefaz":{"cStat":135,"message":"ok"}})",
       200},
      {kRejeitado, FiscalOperation::kCancellation,
       R"({"status":"rejected","cancelProtocol":null,"cancelXmlBase64":"PHg+","sefaz":{"cStat":573,"message":null}})",
       200},
      {kEnvio, FiscalOperation::kCorrectionLetter, kEnvio, 200},
      {kEnvio, FiscalOperation::kInutilization,
       R"({"status":"inutilized","protocol":"141","xmlBase64":"PHg+","sefaz":{"cStat":135,"message":"ok"}})",
       200},
      {kRejeitado, FiscalOperation::kInutilization, kRejeitado, 200},
      {kRecusa, FiscalOperation::kInutilization, kRecusa, 400},
      // Refused by the station's schema check: SEFAZ's refusal shape, 200.
      {R"({"status":"rejected","protocol":"","xmlBase64":"","sefaz":{"cStat":225,"message":"Verifique"},"sentToSefaz":false})",
       FiscalOperation::kCancellation,
       R"({"status":"rejected","cancelProtocol":"","cancelXmlBase64":"","sefaz":{"cStat":225,"message":"Verifique"},"sentToSefaz":false})",
       200},
      // The online twin of a contingency document was authorized.
      {R"({"status":"rejected","protocol":"","xmlBase64":"PHg+","sefaz":{"cStat":539,"message":"m"},"otherAccessKey":"42","otherProtocol":"141"})",
       FiscalOperation::kTransmission,
       R"({"status":"rejected","protocol":"","xmlBase64":"PHg+","sefaz":{"cStat":539,"message":"m"},"otherAccessKey":"42","otherProtocol":"141"})",
       200},
  };
  for (const Caso& c : casos) {
    // The operation shows as its position in the enum, so a failing cancellation row is labelled
    // with 2.
    SCOPED_TRACE(std::string(c.result) + " " + std::to_string(static_cast<int>(c.operation)));
    const registros::FiscalResult r = registros::ler_resultado(Json::parse(c.result));
    // The expected text is parsed and dumped again, so its spacing does not count, while null
    // against an empty string still does.
    EXPECT_EQ(fiscal_answer(r, c.operation).dump(), Json::parse(c.answer).dump());
    EXPECT_EQ(fiscal_response(r, c.operation).status, c.status);
  }
}

}  // namespace
}  // namespace korvana::fiscal_routes
