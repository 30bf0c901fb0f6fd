// What a careless front end's booleans give where the agent reads a request
// or company value as text or as a number: a boolean CSC token is written
// into the NFC-e's QR hash in its JSON spelling ("true"), and a boolean
// environment, series or number is refused with the usual Portuguese message.
#include <string>

#include "tests/e2e/e2e_test_base.h"

namespace korvana::e2e {
namespace {

using BooleanValuesE2ETest = E2ETest;

TEST_F(BooleanValuesE2ETest, ABooleanCscIsHashedInItsJsonSpelling) {
  Company loja = agent_->loja_a();
  loja.id = "loja-csc-booleano";
  Json init = InitBody({loja});
  init["companies"][0]["cscHomologacao"] = true;
  ASSERT_EQ(agent_->Post("/api/fiscal/init", init).status, 200);
  // SEFAZ knows the token as the agent spells the boolean: "true", as JSON
  // writes it and as every other reader of a request value gives it.
  agent_->sefaz().RegisterCsc(loja.cnpj, "2", "000001", "true");

  Answer a = agent_->Post("/api/fiscal/emit", agent_->Sale(loja));
  agent_->sefaz().RegisterCsc(loja.cnpj, "2", "000001", agent_->loja_a().csc);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // SEFAZ checks the QR hash against the CSC it knows (464 when it differs).
  EXPECT_EQ(a.body["status"], "authorized") << a.body.dump();
}

TEST_F(BooleanValuesE2ETest, ABooleanWhereANumberIsExpectedIsRefused) {
  struct Case {
    const char* route;
    const char* key;
    std::string mensagem;
  } cases[] = {
      {"/api/fiscal/emit", "environment",
       "Falha na emissão: O campo 'environment' não é um número inteiro: true"},
      {"/api/fiscal/emit", "series",
       "Falha na emissão: Série inválido para a chave de acesso: 'true'"},
      {"/api/fiscal/emit", "number",
       "Falha na emissão: Número inválido para a chave de acesso: 'true'"},
      {"/api/fiscal/cancel", "environment",
       "Falha no processamento do evento: O campo 'environment' não é um número inteiro: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.key);
    Json body;
    if (std::string(c.route) == "/api/fiscal/emit") {
      body = agent_->Sale(agent_->loja_a());
    } else {
      body = {{"companyId", agent_->loja_a().id},
              {"accessKey", std::string(44, '1')},
              {"protocol", "141240000000001"},
              {"justification", "Cancelamento por erro de digitacao"}};
    }
    body[c.key] = true;
    Answer a = agent_->Post(c.route, body);
    EXPECT_EQ(a.body, Json({{"status", "error"}, {"message", c.mensagem}}));
  }
}

}  // namespace
}  // namespace korvana::e2e
