// The entry the activity hook makes of one call, from the request and answer
// texts as the routes send and receive them (the end-to-end test runs the
// real routes; here the texts a careless front end or a failure can make).
#include "api/fiscal_routes/activity_hook.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/store/company_registry.h"
#include "core/http/app.h"
#include "toolkit/base64.h"

namespace korvana::fiscal_routes {
namespace {

using activity::Desfecho;
using activity::Operacao;

// The path is the same whatever operation a case tests: entrada_de_atividade takes the operation
// from its argument and reads only the request's body.
http::Request Req(const std::string& body, const std::string& type = "application/json") {
  return http::Request("POST", "/api/fiscal/emit", body, {{"Content-Type", type}});
}

// The default of 200 matters, because any status of 400 or more gives kErro whatever the body
// says.
http::Response Ans(const std::string& body, int status = 200) {
  http::Response r;
  r.status = status;
  r.body = body;
  return r;
}

TEST(ActivityHookTest, ReadsTheValuesWhateverTheLayout) {
  // One call and the entry expected from it. A negative `status` stands for a handler that threw:
  // the hook then gets no answer, only a failure text. `answered` is the expected sefaz_respondeu,
  // which needs an authorized or rejected outcome, a nonzero cStat and no "sentToSefaz": false.
  struct Case {
    const char* what;
    Operacao op;
    std::string request, answer;
    int status;
    std::string company, modelo, chave, mensagem;
    Desfecho desfecho;
    int cstat;
    bool answered;
  };
  // 44 digits, so it passes chave44. The two digits at index 20 are "65", which is where the hook
  // finds the model when the operation does not set it from the body, as in the cancellation,
  // correction letter and transmission cases.
  const std::string key = "41261211111111000191650010000015421123456780";
  const Case cases[] = {
      {"authorized, compact", Operacao::kEmissao,
       R"({"companyId":"loja-a","model":"65","items":[{"description":"a \"b\" {c}"}]})",
       R"({"status":"authorized","accessKey":")" + key +
           R"(","xmlBase64":"QUJD\\\"","sefaz":{"cStat":100,"message":"Autorizado"}})",
       200, "loja-a", "65", key, "Autorizado", Desfecho::kAutorizado, 100, true},
      {"spaces, escapes and order", Operacao::kEmissao,
       " {\n \"items\" : [ [1, {\"x\": \"}\"}] ],\n \"model\" : 55 ,\"companyId\" : \"l\\u006fja\" } ",
       R"( { "sefaz" : { "message" : "Rejeição: \"NCM\" inválido", "cStat" : 225 } , "status" : "rejected" , "accessKey" : "" } )",
       200, "loja", "55", "", "Rejeição: \"NCM\" inválido", Desfecho::kRejeitado, 225, true},
      {"refused by the station's schema check", Operacao::kEmissao, R"({"companyId":"x"})",
       R"({"status":"rejected","accessKey":"","sefaz":{"cStat":225,"message":"Verifique"},"sentToSefaz":false})",
       200, "x", "65", "", "Verifique", Desfecho::kRejeitado, 225, false},
      {"contingency", Operacao::kEmissao, R"({"companyId":"x"})",
       R"({"status":"contingency","accessKey":")" + key +
           R"(","sefaz":{"cStat":0,"message":"Emitido em contingência"}})",
       200, "x", "65", key, "Emitido em contingência", Desfecho::kContingencia, 0, false},
      {"unknown company", Operacao::kCancelamento, R"({"companyId":"y","accessKey":")" + key + "\"}",
       R"({"status":"error","message":"Empresa não carregada."})", 400, "y", "65", key,
       "Empresa não carregada.", Desfecho::kErro, 0, false},
      {"event answered", Operacao::kCartaCorrecao, R"({"companyId":"y","accessKey":")" + key + "\"}",
       R"({"status":"rejected","protocol":"","xmlBase64":"","sefaz":{"cStat":"573","message":"Duplicidade"}})",
       200, "y", "65", key, "Duplicidade", Desfecho::kRejeitado, 573, true},
      {"inutilization", Operacao::kInutilizacao, R"({"companyId":"y","model":"55"})",
       R"({"status":"inutilized","protocol":"1","xmlBase64":"","sefaz":{"cStat":102,"message":"Inutilizado"}})",
       200, "y", "55", "", "Inutilizado", Desfecho::kAutorizado, 102, true},
      {"body not JSON", Operacao::kEmissao, "venda=1", "", -1, "", "65", "", "corpo recusado",
       Desfecho::kErro, 0, false},
      {"refused body nested far too deep", Operacao::kEmissao,
       "{\"model\":\"55\",\"companyId\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "", -1, "", "65", "", "corpo recusado", Desfecho::kErro, 0, false},
      {"answer not JSON", Operacao::kEmissao, R"({"companyId":"z"})", "<html>500</html>", 500,
       "z", "65", "", "HTTP 500", Desfecho::kErro, 0, false},
      {"transmission", Operacao::kTransmissao,
       R"({"companyId":"z","xmlBase64":")" +
           nfe::Base64Encode("<NFe><infNFe versao=\"4.00\" Id=\"NFe" + key + "\"><mod>65</mod>") +
           "\"}",
       R"({"status":"authorized","protocol":"9","xmlBase64":"","sefaz":{"cStat":100,"message":"ok"}})",
       200, "z", "65", key, "ok", Desfecho::kAutorizado, 100, true},
  };
  const store::CompanyRegistry registry;  // empty: no company's state
  for (const Case& c : cases) {
    // Built for every case, even one that passes no answer, so that the pointer given below refers
    // to an object that lives through the call.
    const http::Response answer = Ans(c.answer, c.status);
    const auto e = entrada_de_atividade(registry, c.op, Req(c.request), c.status < 0 ? nullptr : &answer,
                                        c.status < 0 ? "corpo recusado" : "",
                                        std::chrono::milliseconds(7));
    // EXPECT lets the loop go on after a mismatch, so each check prints c.what to tell which case
    // it belongs to.
    EXPECT_EQ(e.operacao, c.op) << c.what;
    EXPECT_EQ(e.company_id, c.company) << c.what;
    EXPECT_EQ(e.modelo, c.modelo) << c.what;
    EXPECT_EQ(e.chave, c.chave) << c.what;
    EXPECT_EQ(e.mensagem, c.mensagem) << c.what;
    EXPECT_EQ(e.desfecho, c.desfecho) << c.what;
    EXPECT_EQ(e.cstat, c.cstat) << c.what;
    EXPECT_EQ(e.sefaz_respondeu, c.answered) << c.what;
    EXPECT_EQ(e.duracao.count(), 7) << c.what;
  }
}

// Runs the wrapper itself, once with a handler that returns and once with one that throws; both
// calls must leave an entry in the same log.
TEST(ActivityHookTest, WrappedHandlerRecordsEveryCallAndRethrows) {
  store::CompanyRegistry registry;
  // The record holds nothing but the state, the one value the hook takes from the registry.
  registry.put("loja-sp", registros::ler_empresa(Json{{"address", {{"state", "SP"}}}}));
  activity::ActivityLog log;
  // The wrapper keeps references to `registry` and `log`, so both are declared before the handlers
  // and outlive them.
  auto ok = com_atividade(registry, log, Operacao::kEmissao, [](const http::Request&) {
    return http::Response::json({{"status", "authorized"}, {"sefaz", {{"cStat", 100}}}});
  });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit a handler.
  auto fails = com_atividade(registry, log, Operacao::kEmissao, [](const http::Request&) -> http::Response {
    throw std::runtime_error("falhou de propósito");
  });
  EXPECT_EQ(ok(Req(R"({"companyId":"loja-sp"})")).status, 200);
  // The exception must arrive with its own type: the wrapper records the failure and then rethrows
  // the same object.
  EXPECT_THROW(fails(Req(R"({"companyId":"loja-sp"})")), std::runtime_error);
  const auto all = log.entries();
  // ASSERT rather than EXPECT, since the lines below index both entries. They rely on entries()
  // listing the calls in the order they were made.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].uf, "SP");
  EXPECT_EQ(all[0].desfecho, Desfecho::kAutorizado);
  EXPECT_EQ(all[1].desfecho, Desfecho::kErro);
  // With no answer to take a message from, the entry falls back to the exception's what().
  EXPECT_EQ(all[1].mensagem, "falhou de propósito");
}

}  // namespace
}  // namespace korvana::fiscal_routes
