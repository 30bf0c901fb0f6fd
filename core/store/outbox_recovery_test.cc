// The outbox recovery's storage half over an in-memory Env, with a stand-in
// for the query to SEFAZ: which entries end, what is stored and archived.
#include "core/store/outbox_recovery.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/store/pending_store_testing.h"
#include "toolkit/base64.h"

namespace korvana::store {
namespace {

using pending_testing::Ok;

TEST(OutboxRecovery, ResolvesWhatSefazAnswersAndKeepsTheRestForTheRetry) {
  auto env = NewMemEnv();
  ASSERT_TRUE(env->CreateDirs("logs").ok());
  // The hour-long delay keeps the snapshot rewrite from running during the test.
  PendingStore pendencias(env.get(), "logs/pendencias.json", {std::chrono::hours(1)});
  Outbox outbox(env.get(), "logs/outbox");
  auto entry = [&](const std::string& id, const std::string& company, char last) {
    EntradaOutbox e;
    e.transacao_id = id;
    e.company_id = company;
    // 43 fours and one digit make a 44-character key, distinct per sale, so the archive checks at
    // the end can tell the files apart.
    e.chave = std::string(43, '4') + last;
    e.modelo = "65";
    // ASSERT_TRUE returns from this lambda only, so a failed put does not stop the test body.
    ASSERT_TRUE(outbox.put_emission(e).ok());
  };
  const std::string xml = "<nfeProc versao=\"4.00\"/>";
  Json authorized = pending_testing::Result("authorized");
  authorized["xmlBase64"] = nfe::Base64Encode(xml);
  const Json rejected = {{"status", "rejected"}, {"sefaz", {{"cStat", 204}, {"message", "outra"}}}};
  // What SEFAZ says of each sale (by transaction id).
  const std::map<std::string, StatusOr<Resgate>> sefaz = {
      {"autorizada", Resgate{SituacaoResgate::autorizado, authorized}},
      {"outra-versao", Resgate{SituacaoResgate::outra_versao, rejected}},
      {"desconhecida", Resgate{SituacaoResgate::nao_autorizado, rejected}},
      {"sem-resposta", Resgate{SituacaoResgate::falha, {{"sefaz", {{"message", "timeout"}}}}}},
      {"sem-certificado", Status::IOError("certificado ilegível")},
  };
  entry("autorizada", "loja-a", '1');
  entry("outra-versao", "loja-a", '2');
  entry("desconhecida", "loja-a", '3');
  entry("sem-resposta", "loja-a", '4');
  entry("sem-certificado", "loja-a", '5');
  entry("ja-guardada", "loja-a", '6');
  entry("de-outra-loja", "loja-b", '7');
  // Entry and stored result both exist, as after a crash between saving the result and ending the
  // entry.
  ASSERT_TRUE(pendencias.salvar_pendencia("ja-guardada", authorized).ok());

  int queries = 0;
  const int resolved = recuperar_outbox(
      outbox, pendencias, "loja-a", CompanyRecord{},
      [&](const CompanyRecord&, const EntradaOutbox& e) -> StatusOr<Resgate> {
        ++queries;
        // at() throws for a sale missing from the map, so querying ja-guardada or de-outra-loja
        // would fail the test.
        return sefaz.at(e.transacao_id);
      });
  // autorizada, outra-versao and ja-guardada: an entry ended without a query counts too.
  EXPECT_EQ(resolved, 3);
  EXPECT_EQ(queries, 5);  // not the one already stored, not the other company's

  struct Expected {
    const char* id;
    bool entry_left;
    Json stored;  // null: none
  } expected[] = {
      {"autorizada", false, authorized},      {"outra-versao", false, rejected},
      {"desconhecida", true, nullptr},        {"sem-resposta", true, nullptr},
      {"sem-certificado", true, nullptr},     {"ja-guardada", false, authorized},
      {"de-outra-loja", true, nullptr},
  };
  for (const auto& x : expected) {
    SCOPED_TRACE(x.id);
    EXPECT_EQ(Ok(outbox.emission(x.id)).has_value(), x.entry_left);
    // value_or(nullptr) turns an absent result into a null Json, which matches the null in the
    // table.
    EXPECT_EQ(Ok(pendencias.ler_pendencia(x.id)).value_or(nullptr), x.stored);
  }
  // Only the authorized document is archived, from the stored result.
  std::string file;
  // The final 1 is the key of autorizada; its file must hold the decoded XML, not the Base64 text
  // in the result.
  ASSERT_TRUE(env->ReadFile("storage/xmls/loja-a/" + std::string(43, '4') + "1.xml", &file).ok());
  EXPECT_EQ(file, xml);
  // The final 2 is outra-versao, whose result is stored but must not reach the archive.
  EXPECT_FALSE(env->FileExists("storage/xmls/loja-a/" + std::string(43, '4') + "2.xml"));
}

}  // namespace
}  // namespace korvana::store
