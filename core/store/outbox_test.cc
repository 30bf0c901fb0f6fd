/*
 * Tests the outbox over an in-memory Env: round trips of both kinds of entry, listing with damaged
 * files, and reservations across two threads. Entrada builds the sample entry that the file tests
 * adapt. Lookups use value_or in two ways: where no entry is expected the fallback is an entry,
 * and where one is expected the fallback is nullopt, so in both cases a failed read fails the
 * test.
 */
#include "core/store/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/test_company.h"

namespace korvana::store {
namespace {

// An NFC-e of the test company, sent online (tpEmis 1) and in contingency (9).
const std::string kChaveOnline = testing::ChaveDaEmpresa("412612", "650010000010121323971293");
const std::string kChaveContingencia = testing::ChaveDaEmpresa("412612", "650010000010129323971299");

EntradaOutbox Entrada(const std::string& id, const std::string& empresa) {
  EntradaOutbox e;
  e.transacao_id = id;
  e.company_id = empresa;
  e.chave = kChaveOnline;
  e.modelo = "65";
  e.ambiente = 2;
  e.digest_value = "1OMtMk+ORfWTvdvWmMwqCsQUAp4=";
  // The two-byte ã and the control byte \x01 would show up a loss in the round trip through Base64
  // and JSON.
  e.xml = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe>P\xc3\xa3o\x01</infNFe></NFe>";
  e.totais = {{"totalProducts", 12.25}, {"totalDocument", 12.25}};
  return e;
}

TEST(Outbox, KeepsEachEmissionWholeUntilItEnds) {
  auto env = NewMemEnv();
  Outbox outbox(env.get(), "logs/outbox");
  // Transaction ids are the front end's text: any of them names a plain file.
  for (const std::string id : {"a1b2-c3", "../../etc/passwd", "loja/1/2", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(outbox.emission(id).value_or(Entrada(id, "")), std::nullopt);
    ASSERT_TRUE(outbox.put_emission(Entrada(id, "loja-a")).ok());
    auto e = outbox.emission(id).value_or(std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->transacao_id, id);
    EXPECT_EQ(e->xml, Entrada(id, "").xml);  // the bytes, exactly
    EXPECT_EQ(e->digest_value, "1OMtMk+ORfWTvdvWmMwqCsQUAp4=");
    EXPECT_EQ(e->totais, Entrada(id, "").totais);
    std::vector<std::string> files;
    ASSERT_TRUE(env->GetChildren("logs/outbox", &files).ok());
    // A single child shows that slashes in the id made no extra file or directory here and that
    // the previous round's file is gone.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("emissao-", 0), 0u);
    ASSERT_TRUE(outbox.end_emission(id).ok());
    EXPECT_EQ(outbox.emission(id).value_or(Entrada(id, "")), std::nullopt);
  }
}

TEST(Outbox, ListsACompanysEntriesAndReportsUnreadableOnes) {
  auto env = NewMemEnv();
  Outbox outbox(env.get(), "logs/outbox");
  ASSERT_TRUE(outbox.put_emission(Entrada("v1", "loja-a")).ok());
  ASSERT_TRUE(outbox.put_emission(Entrada("v2", "loja-b")).ok());
  ASSERT_TRUE(outbox.put_emission(Entrada("v3", "loja-a")).ok());
  ASSERT_TRUE(env->WriteFileAtomic("logs/outbox/emissao-quebrada.json", "{\"transa").ok());
  // Neither starts with the prefix nor ends in .json, so it must be skipped, not reported:
  // ilegiveis holds one item below.
  ASSERT_TRUE(env->WriteFileAtomic("logs/outbox/.emissao-x.json.tmp-1", "{").ok());
  std::vector<std::string> ilegiveis;
  auto a = outbox.company_emissions("loja-a", &ilegiveis);
  ASSERT_EQ(a.size(), 2u);
  // File names are hashes, so the list order says nothing about v1 and v3; only that they differ
  // is checked.
  EXPECT_NE(a[0].transacao_id, a[1].transacao_id);
  for (const auto& e : a) EXPECT_EQ(e.company_id, "loja-a");
  ASSERT_EQ(ilegiveis.size(), 1u);
  EXPECT_NE(ilegiveis[0].find("emissao-quebrada.json"), std::string::npos);

  // An entry of the sale itself that cannot be read is an error, never "none".
  Outbox vazio(env.get(), "logs/outbox-2");
  ASSERT_TRUE(vazio.put_emission(Entrada("v9", "loja-a")).ok());
  std::vector<std::string> files;
  ASSERT_TRUE(env->GetChildren("logs/outbox-2", &files).ok());
  ASSERT_EQ(files.size(), 1u);
  // The name is a hash, so it is taken from the listing; the text is then overwritten with
  // something that is not JSON.
  ASSERT_TRUE(env->WriteFileAtomic("logs/outbox-2/" + files[0], "nada").ok());
  auto unreadable = vazio.emission("v9");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.status().IsCorruption());
  EXPECT_NE(unreadable.status().message().find("Entrada ilegível na fila de envio"),
            std::string::npos);
}

TEST(Outbox, ContingencyEntriesGoByAValidAccessKeyOnly) {
  auto env = NewMemEnv();
  Outbox outbox(env.get(), "logs/outbox");
  EntradaOutbox e = Entrada("v1", "loja-a");
  e.chave = kChaveContingencia;
  e.chave_online = kChaveOnline;
  ASSERT_TRUE(outbox.put_contingency(e).ok());
  auto got = outbox.contingency(e.chave).value_or(std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chave_online, e.chave_online);
  EXPECT_EQ(got->transacao_id, "v1");
  // Replacing three digits with "../" keeps the length at 44, so only the digit check can refuse
  // this key.
  e.chave = "../" + e.chave.substr(3);
  EXPECT_FALSE(outbox.put_contingency(e).ok());
  EXPECT_EQ(outbox.contingency(e.chave).value_or(e), std::nullopt);
  ASSERT_TRUE(outbox.end_contingency(kChaveContingencia).ok());
  EXPECT_EQ(outbox.contingency(kChaveContingencia).value_or(e), std::nullopt);
}

TEST(Outbox, OneHolderOfATransactionAtATime) {
  auto env = NewMemEnv();
  Outbox outbox(env.get(), "logs/outbox");
  std::atomic<bool> second_in{false};
  std::thread other;
  {
    Outbox::Reservation first = outbox.reserve("v1");
    EXPECT_FALSE(outbox.try_reserve("v1"));
    EXPECT_TRUE(outbox.try_reserve("v2"));  // another sale is free
    other = std::thread([&] {
      Outbox::Reservation second = outbox.reserve("v1");
      second_in = true;
    });
    // Gives the other thread time to reach reserve(). If it is slower the check below still
    // passes, so slowness alone cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_in);
  }
  // Joined only after the block has released the first reservation; inside it, the join would wait
  // forever on a thread blocked in reserve().
  other.join();
  EXPECT_TRUE(second_in);
  // The second reservation ended with its thread's function, before join returned.
  EXPECT_TRUE(outbox.try_reserve("v1"));
}

}  // namespace
}  // namespace korvana::store
