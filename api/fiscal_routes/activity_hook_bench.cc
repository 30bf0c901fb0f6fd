// What recording one emission in the recent activity costs the route: the
// entry made from a 10-item sale and its authorized answer (an NFC-e of about
// 9 KiB in Base64), as com_atividade makes it after every call.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "api/fiscal_routes/activity_hook.h"
#include "core/activity/activity_log.h"
#include "core/config/json.h"

namespace korvana::fiscal_routes {
namespace {

std::string Sale() {
  Json items = Json::array();
  for (int i = 0; i < 10; ++i) {
    items.push_back({{"gtin", "SEM GTIN"}, {"description", "Produto de teste " + std::to_string(i)},
                     {"ncm", "22021000"}, {"cfop", "5102"}, {"quantity", 2}, {"unit", "UN"},
                     {"unitPrice", 4.5}, {"cstIcms", "102"}, {"cstPis", "49"},
                     {"cstCofins", "49"}});
  }
  return Json{{"companyId", "loja-a"}, {"documentId", "0b5c2f4e-8d1a-4c3e-9f7b-2a6d8e1c0f93"},
              {"model", "65"}, {"series", 1}, {"number", 1542}, {"environment", 2},
              {"items", items}, {"payments", {{{"method", "01"}, {"value", 90}}}}}
      .dump();
}

std::string Answer() {
  std::string xml(9 * 1024, 'A');
  return Json{{"status", "authorized"},
              {"accessKey", "41261211111111000191650010000015421123456780"},
              {"protocol", "141260000012345"},
              {"xmlBase64", xml},
              {"totals", {{"totalProducts", 90.0}, {"totalDocument", 90.0}}},
              {"sefaz", {{"cStat", 100}, {"message", "Autorizado o uso da NF-e"}}}}
      .dump();
}

// Argument 0: the entry is only built; 1: it is also recorded in the log.
void BM_EmissionEntry(benchmark::State& state) {
  http::Request request("POST", "/api/fiscal/emit", Sale(),
                        {{"Content-Type", "application/json"}});
  http::Response answer;
  answer.body = Answer();
  const store::CompanyRegistry registry;
  activity::ActivityLog log;
  const bool recorded = state.range(0) == 1;
  for (auto _ : state) {
    auto e = entrada_de_atividade(registry, activity::Operacao::kEmissao, request, &answer, "",
                                  std::chrono::milliseconds(3));
    if (recorded) {
      log.record(std::move(e));
    } else {
      benchmark::DoNotOptimize(e);
    }
  }
}
BENCHMARK(BM_EmissionEntry)->ArgName("recorded")->Arg(0)->Arg(1);

}  // namespace
}  // namespace korvana::fiscal_routes
