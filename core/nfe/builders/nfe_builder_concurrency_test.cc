// Builds for different sales run on their own threads at the same time,
// sharing only the read-only company record, the IBGE table and the time
// zone.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/nfe/builders/nfe_builder.h"
#include "tests/test_company.h"
#include "toolkit/xml.h"

namespace korvana::builders {
namespace {

TEST(NfeBuilderConcurrencyTest, ParallelBuildsAreIndependent) {
  const registros::CompanyRecord company =
      registros::ler_empresa(Json::parse(korvana::testing::kCompanyRecordJson));
  constexpr int kThreads = 4, kBuilds = 25;
  // One inner vector per thread, created before any thread starts, so each push_back touches only
  // its own thread's vector and needs no lock.
  std::vector<std::vector<std::string>> keys(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBuilds; ++i) {
        // Every sale is distinct: thread 2, build 3 sends "venda-2-3" and number 2004. Numbers of
        // two threads cannot meet while kBuilds stays below 1000.
        Json sale = {{"documentId", "venda-" + std::to_string(t) + "-" + std::to_string(i)},
                     {"number", t * 1000 + i + 1},
                     {"items", {{{"quantity", i + 1}, {"unitPrice", "2.50"}}}}};
        // An exception leaving a thread's function would end the process, so it is counted
        // instead.
        try {
          const registros::EmissionRequest pedido = registros::ler_pedido_emissao(sale);
          NFeBuilder b(company, pedido);
          XmlBase base = b.gerar_xml_base();
          nfe::XmlDoc doc = nfe::ParseXml(b.injetar_tags_reforma(base.xml));
          keys[t].push_back(nfe::Attribute(nfe::FindFirst(doc, "//nfe:infNFe"), "Id").value_or(""));
          // For i = 3 the expected vProd is 4 x 2.50 = 10.00.
          if (base.totais.vProd != nfe::Decimal::Parse("2.50") * nfe::Decimal(i + 1)) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> distinct;
  for (const auto& v : keys) distinct.insert(v.begin(), v.end());
  // 4 x 25 = 100 keys; a repeated or missing Id makes the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kBuilds));
}

}  // namespace
}  // namespace korvana::builders
