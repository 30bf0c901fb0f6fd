// A seeded batch of 500 random sales (tests/e2e/sale_generator.h) through
// "POST /api/fiscal/emit" and the fake SEFAZ with every business rule: each
// (discounts and charges on items and on the sale, FCP, freight, several
// payments with card data or a described "other") must be authorized with
// the vNF and vTroco computed apart from the agent,
// and the fixture verifies every document answered and archived (schema,
// xmlsec1 signature). Prints how long the emissions took.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "tests/e2e/e2e_test_base.h"
#include "tests/e2e/sale_generator.h"
#include "toolkit/xml.h"

namespace korvana::e2e {
namespace {

using SalesBatchE2ETest = E2ETest;

std::string Money(long long cents) {
  char b[32];
  std::snprintf(b, sizeof b, "%lld.%02lld", cents / 100, cents % 100);
  return b;
}

TEST_F(SalesBatchE2ETest, FiveHundredRandomSalesAreAllAuthorized) {
  // The first company also as a store under the normal regime, in Curitiba.
  Json normal = StoreRecord(agent_->loja_a(), "lote-normal", "NORMAL", 3);
  Answer init = agent_->Post("/api/fiscal/init", InitBodyFor(Json::array({normal})));
  ASSERT_EQ(init.status, 200) << init.body.dump();

  SaleGenerator generator(20261221, {agent_->loja_a().id, "lote-normal"});
  auto client = agent_->KeepAliveClient();
  std::map<std::string, int> models, carried;
  std::chrono::steady_clock::duration emitting{};
  for (int n = 0; n < 500; ++n) {
    const GeneratedSale s = generator.Next(20000 + n);
    const auto start = std::chrono::steady_clock::now();
    Answer a = agent_->Post(*client, "/api/fiscal/emit", s.request);
    emitting += std::chrono::steady_clock::now() - start;
    ASSERT_EQ(a.body["status"], "authorized") << s.request.dump() << "\n" << a.body.dump();
    const nfe::XmlDoc doc = nfe::ParseXml(FromBase64(a.body["xmlBase64"]));
    EXPECT_EQ(nfe::TextAt(doc.root(), "//nfe:ICMSTot/nfe:vNF"), Money(s.total_cents))
        << s.request.dump();
    EXPECT_EQ(nfe::TextAt(doc.root(), "//nfe:pag/nfe:vTroco"), Money(s.change_cents))
        << s.request.dump();
    EXPECT_EQ(nfe::FindAll(doc.root(), "//nfe:det").size(), s.request["items"].size());
    ++models[s.request["model"].get<std::string>()];
    // Which of the sale's fields and groups the document carries.
    for (const char* x : {"//nfe:prod/nfe:vDesc", "//nfe:prod/nfe:vOutro", "//nfe:prod/nfe:vSeg",
                          "//nfe:prod/nfe:vFrete", "//nfe:ICMS//nfe:pFCP", "//nfe:detPag/nfe:xPag",
                          "//nfe:detPag/nfe:card/nfe:cAut"}) {
      if (!nfe::FindAll(doc.root(), x).empty()) ++carried[x];
    }
  }
  // Both models in the batch, and each field in some of its documents.
  EXPECT_GT(models["65"], 100);
  EXPECT_GT(models["55"], 100);
  EXPECT_EQ(carried.size(), 7u);
  for (const auto& [x, n] : carried) EXPECT_GT(n, 5) << x;
  const double seconds = std::chrono::duration<double>(emitting).count();
  Output();  // the capture ends: the figure goes to the test's own output
  std::printf("500 sales emitted in %.1f s (%.1f ms each)\n", seconds, seconds * 2);
  RecordProperty("emission_seconds", std::to_string(seconds));
}

}  // namespace
}  // namespace korvana::e2e
